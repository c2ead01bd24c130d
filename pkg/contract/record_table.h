// The table that describes a record that crosses a process (quillet's
// output, the desktop's replies to its page), and the one strict reader and
// the writers driven by it. A record is a plain struct; its table names each
// field's JSON key, its kind, whether its key is required, whether quillet
// leaves it out when empty, and what a text holds. Every record reads and
// writes through these functions, so the rules of the JSON are written once:
//  - object form (keys in any order, unknown keys skipped but checked, a key
//    given twice refused) or array form (the fields in declaration order);
//  - null refused for every field but one that may be null (a std::optional
//    member), which reads null as absent and writes absent as null;
//  - integers within their kind's range;
//  - messages ending in " at line L column C" when read from text.
// Readers and writers keep no state: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace orvane::json {
class Writer;
}

namespace orvane::contract {

// Containers nested deeper than this are refused ("recursion limit
// exceeded"), whether they hold fields or are skipped.
inline constexpr size_t kMaxDepth = 128;

// kTexts: a list of texts; kList: a list of records.
enum class FieldKind { kText, kBool, kU16, kU32, kI64, kF64, kTexts, kList, kRecord };
enum class Presence { kRequired, kDefaulted };

// How quillet's documents write a field: always, or left out when it holds
// "", an empty list, false or 0. The desktop's replies always write it. A
// field that may be null is never left out.
enum class Omit { kNever, kWhenEmpty };
// What a text field holds.
enum class Text { kPlain, kTime };  // kTime: an RFC 3339 time, kept as its text

// A field's flags beyond its key and presence.
struct Flags {
  Omit omit = Omit::kNever;
  Text text = Text::kPlain;
};
inline constexpr Flags kOmitEmpty{Omit::kWhenEmpty, Text::kPlain};
inline constexpr Flags kTime{Omit::kNever, Text::kTime};
inline constexpr Flags kOmitEmptyTime{Omit::kWhenEmpty, Text::kTime};

struct RecordSchema;

// One field of a record, type-erased. Build it with Field<&R::member>.
struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  Presence presence;
  Flags flags;
  void* (*slot)(void* record);
  const void* (*cslot)(const void* record);
  // kRecord: the nested record; kList: the element record.
  const RecordSchema& (*schema)() = nullptr;
  // kList only: a new default element at the end, the count, an element.
  void* (*append)(void* list) = nullptr;
  size_t (*size)(const void* list) = nullptr;
  const void* (*at)(const void* list, size_t i) = nullptr;
  // A field that may be null (a std::optional member): whether it holds a
  // value, the value made present (default) and its place, the value's place.
  bool (*present)(const void* slot) = nullptr;
  void* (*make_present)(void* slot) = nullptr;
  const void* (*value)(const void* slot) = nullptr;

  bool Nullable() const { return present != nullptr; }
};

struct RecordSchema {
  // The record's name in messages: "struct " + name.
  std::string_view name;
  std::vector<FieldSpec> fields;
  // The order of the fields (their indexes) in quillet's document, when it
  // is not the declaration's.
  std::vector<size_t> document_order = {};
};

// The table of a record type; each record's component defines it.
template <class R>
const RecordSchema& SchemaOf();

namespace detail {
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <auto First, auto...>
struct FirstOf {
  using Record = typename MemberOf<decltype(First)>::Record;
};

// The kind and the list hooks of a value of type T.
template <class T>
void Describe(FieldSpec& f) {
  if constexpr (std::is_same_v<T, std::string>) {
    f.kind = FieldKind::kText;
  } else if constexpr (std::is_same_v<T, bool>) {
    f.kind = FieldKind::kBool;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    f.kind = FieldKind::kU16;
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    f.kind = FieldKind::kU32;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    f.kind = FieldKind::kI64;
  } else if constexpr (std::is_same_v<T, double>) {
    f.kind = FieldKind::kF64;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    f.kind = FieldKind::kTexts;
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    f.kind = FieldKind::kList;
    f.schema = &SchemaOf<E>;
    f.append = +[](void* l) -> void* { return &static_cast<T*>(l)->emplace_back(); };
    f.size = +[](const void* l) -> size_t { return static_cast<const T*>(l)->size(); };
    f.at = +[](const void* l, size_t i) -> const void* { return &(*static_cast<const T*>(l))[i]; };
  } else {
    f.kind = FieldKind::kRecord;
    f.schema = &SchemaOf<T>;
  }
}
}  // namespace detail

// The field of member M (a pointer to a data member) under the key. Its kind
// follows the member's type: std::string, bool, uint16_t, uint32_t, int64_t,
// double, std::vector of texts or of a record, or a record; a
// std::optional of one of them is a field that may be null. Further members
// name a member of the member (Field<&Doc::user, &User::email>), so that a
// document that holds a record can list that record's fields as its own.
template <auto... Ms>
  requires(sizeof...(Ms) >= 1)
FieldSpec Field(std::string_view key, Presence presence, Flags flags = {}) {
  using R = typename detail::FirstOf<Ms...>::Record;
  using T = std::remove_cvref_t<decltype((std::declval<R&>() .* ... .* Ms))>;
  FieldSpec f{key, FieldKind::kText, presence, flags,
              +[](void* r) -> void* { return &(*static_cast<R*>(r) .* ... .* Ms); },
              +[](const void* r) -> const void* { return &(*static_cast<const R*>(r) .* ... .* Ms); }};
  if constexpr (detail::IsOptional<T>::value) {
    using V = typename T::value_type;
    detail::Describe<V>(f);
    f.present = +[](const void* o) { return static_cast<const T*>(o)->has_value(); };
    f.make_present = +[](void* o) -> void* { return &static_cast<T*>(o)->emplace(); };
    f.value = +[](const void* o) -> const void* { return &**static_cast<const T*>(o); };
  } else {
    detail::Describe<T>(f);
  }
  return f;
}

// The type-erased reader and writer. `out` points at a default-constructed
// record of the schema's type; on failure it may hold part of the input, so
// callers read into a fresh record and drop it (the templates below do).
//
// From text: one record, whitespace around it and nothing else; the message
// ends with " at line L column C" (lines from 1, the column the bytes of
// that line before the point where reading stopped).
orvane::errors::Result<void> ReadText(const RecordSchema& schema, std::string_view text, void* out);
// One JSON value of any shape, whitespace around it and nothing else, checked
// by the same rules (depth included) with the same messages; nothing is kept.
orvane::errors::Result<void> CheckText(std::string_view text);
// From an already parsed value: the same rules; messages carry no position.
orvane::errors::Result<void> ReadValue(const RecordSchema& schema, const nlohmann::json& value,
                                       void* out);
// Compact JSON: every field in declaration order, no whitespace; texts with
// only `"`, `\` and control characters escaped; a non-finite f64 as null.
// The same record always gives the same bytes.
std::string WriteCompact(const RecordSchema& schema, const void* record);
// The same, indented by two spaces, one field per line, no final newline.
std::string WriteIndented(const RecordSchema& schema, const void* record);
// The record as quillet's documents give it, into w: the fields in the
// document's order, those that may be left out left out when empty, texts
// and numbers as w writes them.
void WriteDocument(const RecordSchema& schema, const void* record, orvane::json::Writer& w);
// The value of the field under the key alone, as the document gives it
// (null when it may be null and is absent), for a document that is one
// field of a record; the key must be the schema's.
void WriteDocumentField(const RecordSchema& schema, const void* record, std::string_view key,
                        orvane::json::Writer& w);

template <class R>
orvane::errors::Result<R> ReadFromText(std::string_view text) {
  R r{};
  TRY(ReadText(SchemaOf<R>(), text, &r));
  return r;
}

template <class R>
orvane::errors::Result<R> ReadFromValue(const nlohmann::json& value) {
  R r{};
  TRY(ReadValue(SchemaOf<R>(), value, &r));
  return r;
}

template <class R>
std::string Write(const R& record) {
  return WriteCompact(SchemaOf<R>(), &record);
}

// A record's quillet document into w; records use it as their WriteJSON.
template <class R>
void WriteTo(const R& record, orvane::json::Writer& w) {
  WriteDocument(SchemaOf<R>(), &record, w);
}

}  // namespace orvane::contract
