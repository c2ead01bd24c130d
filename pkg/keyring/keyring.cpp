#include "pkg/keyring/keyring.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>

#include "pkg/dynlib/dynlib.h"
#include "pkg/strfmt/strfmt.h"

namespace orvane::keyring {

const errors::Kind kNotFound{"keyring entry not found"};
const errors::Kind kLocked{"keyring locked"};
const errors::Kind kNoKeyring{"no keyring"};
const errors::Kind kTimeout{"keyring timeout"};

errors::Error NotFoundError() { return errors::Error(kNotFound, "no such entry in the keyring"); }

errors::Error LockedError() {
  return errors::Error(kLocked, "the keyring is locked — unlock it and run the command again");
}

errors::Error NoKeyringError(std::string_view reason) {
  return errors::Error(kNoKeyring, "no keyring on this machine: " + std::string(reason));
}

errors::Error TimeoutError(std::chrono::milliseconds bound) {
  return errors::Error(kTimeout, strfmt::Sprintf("the keyring did not respond within %d ms", bound.count()));
}

namespace {

// libsecret (with GLib beneath it) is loaded on the first keyring call, not
// at start-up: most commands never make one. Its functions are reached
// through a table; the names below resolve to the table's entries. A
// library that cannot be loaded makes the keyring refuse every call.
#define SECRET_FUNCTIONS(X) \
  X(g_utf8_validate) X(g_cancellable_cancel) X(g_cancellable_new) X(g_error_free) X(g_main_context_iteration) \
  X(g_main_context_new) X(g_main_context_pop_thread_default) \
  X(g_main_context_push_thread_default) X(g_main_context_unref) X(g_object_ref) \
  X(g_object_unref) X(g_source_attach) X(g_source_destroy) X(g_source_set_callback) \
  X(g_source_unref) X(g_timeout_source_new) X(g_bus_get) X(g_bus_get_finish) X(g_dbus_error_quark) \
  X(g_hash_table_unref) X(g_list_free_full) X(secret_attributes_build) X(secret_collection_for_alias) \
  X(secret_collection_for_alias_finish) X(secret_collection_get_locked) X(secret_item_get_locked) \
  X(secret_service_search) X(secret_service_search_finish) X(secret_password_clear) \
  X(secret_password_clear_finish) X(secret_password_free) X(secret_password_lookup) \
  X(secret_password_lookup_finish) X(secret_password_store) X(secret_password_store_finish)

struct SecretApi {
  SECRET_FUNCTIONS(ORVANE_DYNLIB_POINTER)
};

errors::Result<SecretApi> bindSecret(const dynlib::Library& lib) {
  SecretApi table;
  SECRET_FUNCTIONS(ORVANE_DYNLIB_BIND)
  return table;
}

const errors::Result<SecretApi>& secretApi() {
  static const errors::Result<SecretApi> api = [] {
    static const dynlib::Library lib("libsecret-1.so.0");
    return bindSecret(lib);
  }();
  return api;
}

errors::Result<void> loaded() {
  if (!secretApi()) return errors::Fail(errors::Wrap(secretApi().error(), "the keyring library cannot be loaded"));
  return {};
}

#undef g_object_ref
#define g_utf8_validate (secretApi()->g_utf8_validate)
#define g_cancellable_cancel (secretApi()->g_cancellable_cancel)
#define g_cancellable_new (secretApi()->g_cancellable_new)
#define g_error_free (secretApi()->g_error_free)
#define g_main_context_iteration (secretApi()->g_main_context_iteration)
#define g_main_context_new (secretApi()->g_main_context_new)
#define g_main_context_pop_thread_default (secretApi()->g_main_context_pop_thread_default)
#define g_main_context_push_thread_default (secretApi()->g_main_context_push_thread_default)
#define g_main_context_unref (secretApi()->g_main_context_unref)
#define g_object_ref (secretApi()->g_object_ref)
#define g_object_unref (secretApi()->g_object_unref)
#define g_source_attach (secretApi()->g_source_attach)
#define g_source_destroy (secretApi()->g_source_destroy)
#define g_source_set_callback (secretApi()->g_source_set_callback)
#define g_source_unref (secretApi()->g_source_unref)
#define g_timeout_source_new (secretApi()->g_timeout_source_new)
#define g_bus_get (secretApi()->g_bus_get)
#define g_bus_get_finish (secretApi()->g_bus_get_finish)
#define g_dbus_error_quark (secretApi()->g_dbus_error_quark)
#define g_hash_table_unref (secretApi()->g_hash_table_unref)
#define g_list_free_full (secretApi()->g_list_free_full)
#define secret_attributes_build (secretApi()->secret_attributes_build)
#define secret_collection_for_alias (secretApi()->secret_collection_for_alias)
#define secret_collection_for_alias_finish (secretApi()->secret_collection_for_alias_finish)
#define secret_collection_get_locked (secretApi()->secret_collection_get_locked)
#define secret_item_get_locked (secretApi()->secret_item_get_locked)
#define secret_service_search (secretApi()->secret_service_search)
#define secret_service_search_finish (secretApi()->secret_service_search_finish)
#define secret_password_clear (secretApi()->secret_password_clear)
#define secret_password_clear_finish (secretApi()->secret_password_clear_finish)
#define secret_password_free (secretApi()->secret_password_free)
#define secret_password_lookup (secretApi()->secret_password_lookup)
#define secret_password_lookup_finish (secretApi()->secret_password_lookup_finish)
#define secret_password_store (secretApi()->secret_password_store)
#define secret_password_store_finish (secretApi()->secret_password_store_finish)

// How long a cancelled call may take to come back before it is abandoned.
constexpr std::chrono::milliseconds kCancelGrace{100};

// Entries are found by these two attributes.
const SecretSchema& Schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.orvane.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

errors::Result<void> CheckText(const char* what, const std::string& text) {
  // With an explicit length this also refuses NUL bytes, which libsecret
  // would take as the end of the text.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return {};
  return errors::Fail(strfmt::Sprintf("the keyring %s is not UTF-8 text", what));
}

errors::Result<void> CheckEntry(const std::string& service, const std::string& user) {
  TRY(CheckText("service", service));
  return CheckText("user", user);
}

// A timer on a main context; `*flag` becomes true when it fires, and
// `cancellable` (when given) is cancelled.
class Timer {
 public:
  Timer(GMainContext* ctx, std::chrono::milliseconds after, bool* flag, GCancellable* cancellable = nullptr)
      : source_(g_timeout_source_new(static_cast<guint>(after.count()))), flag_(flag), cancellable_(cancellable) {
    g_source_set_callback(source_, &Timer::Fire, this, nullptr);
    g_source_attach(source_, ctx);
  }
  ~Timer() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  static gboolean Fire(gpointer self) {
    auto* t = static_cast<Timer*>(self);
    *t->flag_ = true;
    if (t->cancellable_) g_cancellable_cancel(t->cancellable_);
    return G_SOURCE_REMOVE;
  }
  GSource* source_;
  bool* flag_;
  GCancellable* cancellable_;
};

using Clock = std::chrono::steady_clock;

// One asynchronous libsecret call, run on a main context of its own that is
// the calling thread's default for the call's life: calls on different
// threads never share a loop, and none needs a global one. It is cancelled
// at the deadline of the operation it is part of; `bound` is that
// operation's whole bound, for the message.
class Call {
 public:
  Call(std::chrono::milliseconds bound, Clock::time_point deadline)
      : bound_(bound),
        left_(std::max(std::chrono::milliseconds(0),
                       std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()))),
        ctx_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        pending_(new Pending) {
    g_main_context_push_thread_default(ctx_);
  }
  // Objects the call made that were released meanwhile leave their clean-up
  // on this context: it runs here, before the context goes.
  ~Call() {
    if (!abandoned_) {
      while (g_main_context_iteration(ctx_, FALSE)) {
      }
    }
    g_main_context_pop_thread_default(ctx_);
    // An abandoned call still owns its Pending: its callback may yet run.
    if (!abandoned_) {
      if (pending_->result) g_object_unref(pending_->result);
      delete pending_;
    }
    g_object_unref(cancellable_);
    g_main_context_unref(ctx_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* Cancellable() const { return cancellable_; }
  // The callback and its data to give the libsecret call.
  static void Done(GObject*, GAsyncResult* result, gpointer pending) {
    static_cast<Pending*>(pending)->result = static_cast<GAsyncResult*>(g_object_ref(result));
  }
  gpointer Data() const { return pending_; }

  // Waits for the call and completes it with `finish(result, &error)`: the
  // value, or the error that it reports (kTimeout when the bound cut the call
  // short, kNoKeyring when no Secret Service is on the bus).
  template <class Finisher>
  auto Finish(Finisher finish) -> errors::Result<decltype(finish(nullptr, nullptr))> {
    GAsyncResult* result = TRY(Wait());
    GError* error = nullptr;
    auto value = finish(result, &error);
    if (error) return errors::Fail(Failure(error));
    return value;
  }

 private:
  struct Pending {
    GAsyncResult* result = nullptr;
  };

  // Runs the context until the call completes, cancelling it when the bound
  // passes. A call that does not come back soon after its cancellation is
  // abandoned: kTimeout.
  errors::Result<GAsyncResult*> Wait() {
    {
      Timer bound(ctx_, left_, &bound_passed_, cancellable_);
      while (!pending_->result && !bound_passed_) g_main_context_iteration(ctx_, TRUE);
    }
    if (!pending_->result) {
      bool grace_over = false;
      Timer grace(ctx_, kCancelGrace, &grace_over);
      while (!pending_->result && !grace_over) g_main_context_iteration(ctx_, TRUE);
    }
    if (!pending_->result) {
      abandoned_ = true;
      return errors::Fail(TimeoutError(bound_));
    }
    // Let what the call left behind on this context (clean-ups) run now.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    return pending_->result;
  }

  // The error of a call whose finish reported `error` (taken): kTimeout when
  // the bound cancelled it, kNoKeyring when the bus has no Secret Service,
  // else the keyring's message.
  errors::Error Failure(GError* error) const {
    std::string message = error->message;
    const bool no_service =
        error->domain == g_dbus_error_quark() &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    g_error_free(error);
    if (bound_passed_) return TimeoutError(bound_);
    if (no_service) return NoKeyringError(message);
    return errors::Error(std::move(message));
  }

  const std::chrono::milliseconds bound_;
  const std::chrono::milliseconds left_;
  GMainContext* const ctx_;
  GCancellable* const cancellable_;
  Pending* const pending_;
  bool bound_passed_ = false;
  bool abandoned_ = false;
};

class SecretServiceKeyring : public Keyring {
 public:
  explicit SecretServiceKeyring(std::chrono::milliseconds bound) : bound_(bound) {}

  errors::Result<std::string> Get(const std::string& service, const std::string& user) override {
    TRY(loaded());
    TRY(CheckEntry(service, user));
    const Clock::time_point deadline = Clock::now() + bound_;
    TRY(ConnectBus(deadline));
    gchar* secret = nullptr;
    {
      Call call(bound_, deadline);
      secret_password_lookup(&Schema(), call.Cancellable(), &Call::Done, call.Data(), "service", service.c_str(),
                             "user", user.c_str(), nullptr);
      secret = TRY(call.Finish(secret_password_lookup_finish));
    }
    if (!secret) {
      // A locked keyring answers a lookup as if it held nothing.
      TRY(NotLocked(service, user, deadline));
      return errors::Fail(NotFoundError());
    }
    std::string text = secret;
    secret_password_free(secret);
    return text;
  }

  errors::Result<void> Set(const std::string& service, const std::string& user, const std::string& secret) override {
    TRY(loaded());
    TRY(CheckEntry(service, user));
    TRY(CheckText("secret", secret));
    const std::string label = strfmt::Sprintf("%s (%s)", service, user);
    const Clock::time_point deadline = Clock::now() + bound_;
    TRY(ConnectBus(deadline));
    Call call(bound_, deadline);
    secret_password_store(&Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), call.Cancellable(),
                          &Call::Done, call.Data(), "service", service.c_str(), "user", user.c_str(), nullptr);
    if (!TRY(call.Finish(secret_password_store_finish))) return errors::Fail("the keyring did not store the secret");
    return {};
  }

  errors::Result<void> Delete(const std::string& service, const std::string& user) override {
    TRY(loaded());
    TRY(CheckEntry(service, user));
    const Clock::time_point deadline = Clock::now() + bound_;
    TRY(ConnectBus(deadline));
    Call call(bound_, deadline);
    secret_password_clear(&Schema(), call.Cancellable(), &Call::Done, call.Data(), "service", service.c_str(),
                          "user", user.c_str(), nullptr);
    if (!TRY(call.Finish(secret_password_clear_finish))) return errors::Fail(NotFoundError());
    return {};
  }

 private:
  // Fails with kNoKeyring when there is no session bus to ask.
  errors::Result<void> ConnectBus(Clock::time_point deadline) const {
    Call call(bound_, deadline);
    g_bus_get(G_BUS_TYPE_SESSION, call.Cancellable(), &Call::Done, call.Data());
    auto bus = call.Finish(g_bus_get_finish);
    if (!bus) {
      if (bus.error().Is(kTimeout)) return errors::Fail(bus.error());
      return errors::Fail(NoKeyringError(bus.error().Message()));
    }
    g_object_unref(*bus);
    return {};
  }

  // After a lookup that found nothing: kLocked when a locked item matches
  // the entry or the default collection, where a store would go, is locked.
  errors::Result<void> NotLocked(const std::string& service, const std::string& user,
                                 Clock::time_point deadline) const {
    // Each object is released while its call still stands, which then runs
    // the clean-up that leaves.
    bool locked = false;
    {
      Call call(bound_, deadline);
      GHashTable* attributes =
          secret_attributes_build(&Schema(), "service", service.c_str(), "user", user.c_str(), nullptr);
      secret_service_search(nullptr, &Schema(), attributes, SECRET_SEARCH_ALL, call.Cancellable(), &Call::Done,
                            call.Data());
      g_hash_table_unref(attributes);
      GList* found = TRY(
          call.Finish([](GAsyncResult* r, GError** e) { return secret_service_search_finish(nullptr, r, e); }));
      for (GList* l = found; l != nullptr; l = l->next)
        locked = locked || secret_item_get_locked(static_cast<SecretItem*>(l->data));
      g_list_free_full(found, g_object_unref);
    }
    if (locked) return errors::Fail(LockedError());
    {
      Call call(bound_, deadline);
      secret_collection_for_alias(nullptr, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.Cancellable(),
                                  &Call::Done, call.Data());
      SecretCollection* collection = TRY(call.Finish(secret_collection_for_alias_finish));
      if (collection == nullptr) return {};  // no default collection, so none locked
      locked = secret_collection_get_locked(collection);
      g_object_unref(collection);
    }
    if (locked) return errors::Fail(LockedError());
    return {};
  }

  const std::chrono::milliseconds bound_;
};

std::atomic<Keyring*> g_test_default{nullptr};

}  // namespace

std::unique_ptr<Keyring> NewSystem(std::chrono::milliseconds bound) {
  return std::make_unique<SecretServiceKeyring>(bound);
}

Keyring& Default() {
  if (Keyring* k = g_test_default.load()) return *k;
  static const std::unique_ptr<Keyring> system = NewSystem();
  return *system;
}

void SetDefaultForTest(Keyring* keyring) { g_test_default.store(keyring); }

}  // namespace orvane::keyring
