// Runs in WebKit's web process. It answers one kind of message, and only
// from the program's own view (WebKit delivers a page's user messages from
// the UI process alone): kAnswerMessage, carrying a call's id and one
// sealed memory file that holds the call's envelope followed by a NUL. The
// envelope is read with the script engine's JSON reader into the page's own
// world and handed to the page script's answer function, in the signal's
// handler; nothing of it, and no script value or context, is kept after.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "apps/desktop/shell/gtk/extension_message.h"

namespace {

using desktop::gtk::kAnswerFunction;
using desktop::gtk::kAnswerMessage;

// The program's origin, as the program gave it when WebKit loaded us.
std::string g_origin;

bool ownPage(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  if (uri == nullptr || g_origin.empty()) return false;
  std::string_view u(uri);
  return u.starts_with(g_origin) &&
         (u.size() == g_origin.size() || u[g_origin.size()] == '/' || u[g_origin.size()] == '?' ||
          u[g_origin.size()] == '#');
}

// Replies with nothing when handed over, or with the reason it was not.
void reply(WebKitUserMessage* message, const char* failure) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(std::string(kAnswerMessage).c_str(),
                                       failure == nullptr ? nullptr : g_variant_new_string(failure)));
}

// The envelope's text and its NUL, read into memory of this process's
// own, or nullptr with the reason. An answer of tens of MiB is read three
// times more (checked here, then measured and copied by the engine), which
// costs several times less in huge pages than through the file's own small
// ones.
struct Copied {
  const char* text = nullptr;
  void* base = nullptr;
  size_t reserved = 0;
  ~Copied() {
    if (base != nullptr) munmap(base, reserved);
  }
};

constexpr size_t kHugePage = size_t{2} << 20;

const char* copyAnswer(GUnixFDList* fds, guint64 size, Copied& out) {
  if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1) return "no answer file";
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return "no answer file";
  // Sealed, the file can change no more while it is read.
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  struct stat st {};
  const int seals = fcntl(fd, F_GET_SEALS);
  const char* failure = nullptr;
  if (seals < 0 || (seals & kSeals) != kSeals)
    failure = "the answer file is not sealed";
  else if (fstat(fd, &st) != 0 || size == 0 || static_cast<guint64>(st.st_size) != size + 1)
    failure = "the answer file is not of its size";
  if (failure == nullptr) {
    // Whole huge pages, from a boundary of one.
    const size_t length = (size + 1 + kHugePage - 1) & ~(kHugePage - 1);
    void* base = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      failure = "no memory for the answer";
    } else {
      out.base = base;
      out.reserved = length + kHugePage;
      char* text = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
      (void)madvise(text, length, MADV_HUGEPAGE);
      size_t done = 0;
      while (done < size + 1) {
        const ssize_t n = pread(fd, text + done, size + 1 - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (done != size + 1)
        failure = "the answer file could not be read";
      else if (text[size] != '\0' || std::memchr(text, '\0', size) != nullptr)
        failure = "the answer file is not one text";
      else
        out.text = text;
    }
  }
  close(fd);
  return failure;
}

const char* handOver(WebKitWebPage* page, const char* id, const char* text) {
  // The page's top frame, where our page and its script live; WebKit marks
  // the call deprecated for pages whose frames run in several processes,
  // which ours, one origin with no frames of others, never is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  if (frame == nullptr) return "the page has no frame";
  JSCContext* context = webkit_frame_get_js_context(frame);
  const char* failure = nullptr;
  JSCValue* value = jsc_value_new_from_json(context, text);
  if (JSCException* e = jsc_context_get_exception(context); e != nullptr || value == nullptr) {
    jsc_context_clear_exception(context);
    failure = "the answer does not read as JSON";
  } else {
    JSCValue* answer = jsc_context_get_value(context, std::string(kAnswerFunction).c_str());
    if (answer == nullptr || !jsc_value_is_function(answer)) {
      failure = "the page takes no answers";
    } else {
      JSCValue* result = jsc_value_function_call(answer, G_TYPE_STRING, id, JSC_TYPE_VALUE, value, G_TYPE_NONE);
      if (result != nullptr) g_object_unref(result);
      if (jsc_context_get_exception(context) != nullptr) {
        jsc_context_clear_exception(context);
        failure = "the page's answer function failed";
      }
    }
    if (answer != nullptr) g_object_unref(answer);
  }
  if (value != nullptr) g_object_unref(value);
  g_object_unref(context);
  return failure;
}

gboolean received(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message)) != kAnswerMessage) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!ownPage(page)) {
    reply(message, "the page is not the program's own");
    return TRUE;
  }
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(st)"))) {
    reply(message, "the answer message is malformed");
    return TRUE;
  }
  const char* id = nullptr;
  guint64 size = 0;
  g_variant_get(params, "(&st)", &id, &size);
  Copied copied;
  const char* failure = copyAnswer(webkit_user_message_get_fd_list(message), size, copied);
  if (failure == nullptr) failure = handOver(page, id, copied.text);
  reply(message, failure);
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  GVariant* v = const_cast<GVariant*>(data);
  if (v == nullptr || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return;
  g_origin = g_variant_get_string(v, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                     g_signal_connect(page, "user-message-received", G_CALLBACK(received), nullptr);
                   }),
                   nullptr);
}
