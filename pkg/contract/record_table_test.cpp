// The strict reader and the writers, over the shared records.
#include "pkg/contract/record_table.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/contract/records.h"
#include "pkg/jsonwriter/jsonwriter.h"

namespace orvane::contract {
namespace {

// An object with five keys of ScanSummary and without total_plugins and total_skills, which
// therefore read as 0. Tests splice it in as the summary of a larger record; it is 99 bytes long,
// and expected columns depend on that length.
constexpr std::string_view kSummary =
    R"({"total_clients":9,"configured_count":2,"total_servers":3,"approved_servers":1,"unknown_servers":2})";

// The prefix is 32 bytes and ends in a comma, so members must hold at least one key and value; an
// empty one would leave a trailing comma. Columns in the expected messages count from this prefix:
// `"summary":null` adds 14 bytes, which puts the null's error at column 46.
std::string Scan(std::string_view members) {
  return R"({"timestamp":"t","hostname":"h",)" + std::string(members) + "}";
}

// The reader's message, or "ok" when the text reads.
template <class R>
std::string MessageOf(std::string_view text) {
  // The record itself is dropped, so a case that wants "ok" proves that the text was accepted, not
  // which values were read.
  auto r = ReadFromText<R>(text);
  return r ? "ok" : r.error().Message();
}

// One case of a message table. The reader is held as a std::function, so cases for different
// record types can share one list and one loop.
struct MessageCase {
  const char* name;
  std::function<std::string(std::string_view)> read;
  std::string input;
  std::string want;
};

// Each name is a pointer to one instantiation of MessageOf, which picks the record type, and with
// it the schema, that a case is read against.
const auto kScan = MessageOf<ScanResult>;
const auto kPoll = MessageOf<DeviceFlowPoll>;
const auto kWhoami = MessageOf<WhoamiResult>;
const auto kInit = MessageOf<DeviceFlowInit>;
const auto kEvent = MessageOf<StatsEvent>;
const auto kProxy = MessageOf<ProxySettings>;
const auto kSummaryOf = MessageOf<ScanSummary>;

// Places a number's text unquoted as total_servers, with the other four keys valid, so a failure
// can come only from that number. The text before it is 56 bytes: "-1" ends at column 58 and
// "4294967296" at column 66.
std::string SummaryWith(std::string_view total_servers) {
  return R"({"total_clients":9,"configured_count":2,"total_servers":)" + std::string(total_servers) +
         R"(,"approved_servers":1,"unknown_servers":2})";
}

// The depth must be at least 2: at 1 the key x would have no value, and at 0 the unsigned
// subtraction wraps. The text before the first bracket is 18 bytes, so Nested(129) opens its 128th
// array at column 146, which is where the limit message stops.
std::string Nested(size_t depth) {
  // A poll reply whose skipped member nests so that the deepest array is at
  // `depth`, counting the reply itself as 1.
  return R"({"status":"s","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Pins the exact text and position of each message. A column counts the bytes consumed on the
// current line, so a bad scalar is reported after its last byte, while a map or sequence in place
// of an i64 is reported before its bracket: `{"interval":true}` stops at 16 but `{"interval":{}}`
// at 12. A line feed that was consumed starts the next line at column 0.
TEST(Reader, Messages) {
  // Some cases fix an order of checks. A repeated key is refused right after the key, at column
  // 22, before its malformed value is looked at. Integers beyond 64 bits turn into floating point
  // and so give "invalid type", while 9223372036854775808 still fits an unsigned 64-bit integer
  // and gives "invalid value" for an i64. Skipped values have wording and positions of their own:
  // `[1,]` gives "expected value" there and "trailing comma" in a record's array.
  const std::vector<MessageCase> cases = {
      // Where reading stops.
      {"empty", kScan, "", "EOF while parsing a value at line 1 column 0"},
      {"blanks only", kScan, "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"second line", kPoll, "{\n  \"status\": 1\n}",
       "invalid type: integer `1`, expected a string at line 2 column 13"},
      {"trailing text", kPoll, R"({"status":"a"}x)", "trailing characters at line 1 column 15"},
      {"second document", kPoll, "{\"status\":\"a\"}\n{\"status\":\"a\"}",
       "trailing characters at line 2 column 1"},
      // Keys.
      {"duplicate", kPoll, R"({"status":"a","status":"a"})",
       "duplicate field `status` at line 1 column 22"},
      {"duplicate before its bad value", kPoll, R"({"status":"a","status":nul)",
       "duplicate field `status` at line 1 column 22"},
      {"missing", kSummaryOf, R"({"total_clients":1,"configured_count":1,"total_servers":1,"approved_servers":1})",
       "missing field `unknown_servers` at line 1 column 79"},
      {"first missing in order", kSummaryOf, R"({"configured_count":1,"total_servers":1,"approved_servers":1})",
       "missing field `total_clients` at line 1 column 61"},
      {"missing orvane_managed", MessageOf<DiscoveredServer>,
       R"({"name":"n","endpoint":"e","transport":"t","status":"s"})",
       "missing field `orvane_managed` at line 1 column 56"},
      {"missing after values", kScan, R"({"timestamp":"t"})", "missing field `hostname` at line 1 column 17"},
      // null is refused everywhere.
      {"null summary", kScan, Scan(R"("summary":null)"),
       "invalid type: null, expected struct ScanSummary at line 1 column 46"},
      {"null servers", MessageOf<ClientScanResult>, R"({"client":"c","config_path":"p","exists":true,"servers":null})",
       "invalid type: null, expected a sequence at line 1 column 60"},
      {"null exists", MessageOf<ClientScanResult>, R"({"exists":null})",
       "invalid type: null, expected a boolean at line 1 column 14"},
      {"null defaulted text", MessageOf<ClientScanResult>, R"({"parse_error":null})",
       "invalid type: null, expected a string at line 1 column 19"},
      {"null document", kWhoami, "null", "invalid type: null, expected struct WhoamiResult at line 1 column 4"},
      {"text document", kWhoami, R"("a\"b")",
       R"(invalid type: string "a\"b", expected struct WhoamiResult at line 1 column 6)"},
      // Numbers.
      {"u32 too large", kSummaryOf, SummaryWith("4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 66"},
      {"u32 negative", kSummaryOf, SummaryWith("-1"),
       "invalid value: integer `-1`, expected u32 at line 1 column 58"},
      {"u32 fraction", kSummaryOf, SummaryWith("3.0"),
       "invalid type: floating point `3.0`, expected u32 at line 1 column 59"},
      {"u32 exponent", kSummaryOf, SummaryWith("3e0"),
       "invalid type: floating point `3.0`, expected u32 at line 1 column 59"},
      {"u32 minus zero", kSummaryOf, SummaryWith("-0"),
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 58"},
      {"u32 beyond 64 bits", kSummaryOf, SummaryWith("18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 76"},
      {"u16 too large", kProxy, R"({"proxy_port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 19"},
      {"u16 null", kProxy, R"({"proxy_port":null})", "invalid type: null, expected u16 at line 1 column 18"},
      {"i64 too large", kEvent, R"({"id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {"i64 too small", kEvent, R"({"id":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 26"},
      {"i64 fraction", kInit, R"({"interval":5.0})",
       "invalid type: floating point `5.0`, expected i64 at line 1 column 15"},
      {"i64 text", kInit, R"({"interval":"5"})", R"(invalid type: string "5", expected i64 at line 1 column 15)"},
      {"i64 bool", kInit, R"({"interval":true})", "invalid type: boolean `true`, expected i64 at line 1 column 16"},
      {"i64 map", kInit, R"({"interval":{}})", "invalid type: map, expected i64 at line 1 column 12"},
      {"i64 sequence", kInit, R"({"interval":[1]})", "invalid type: sequence, expected i64 at line 1 column 12"},
      {"out of range", kEvent, R"({"id":1e999})", "number out of range at line 1 column 11"},
      {"leading zero", kEvent, R"({"id":01})", "invalid number at line 1 column 8"},
      {"lone minus", kEvent, R"({"id":-})", "invalid number at line 1 column 8"},
      {"bare point", kEvent, R"({"id":1.})", "invalid number at line 1 column 9"},
      {"bare exponent", kEvent, R"({"id":1e})", "invalid number at line 1 column 9"},
      {"number at the end", kEvent, R"({"id":-)", "EOF while parsing a value at line 1 column 7"},
      // Array form.
      {"short array", kScan, R"(["t","h"])",
       "invalid length 4, expected struct ScanResult with 5 elements at line 1 column 9"},
      {"empty array", kWhoami, "[]", "invalid length 0, expected struct WhoamiResult with 7 elements at line 1 column 2"},
      {"empty proxy array", kProxy, "[]",
       "invalid length 0, expected struct ProxySettings with 1 element at line 1 column 2"},
      {"long array", kProxy, "[1,2]", "trailing characters at line 1 column 4"},
      {"array trailing comma", kProxy, "[1,]", "trailing comma at line 1 column 4"},
      {"array comma", kWhoami, "[true false]", "expected `,` or `]` at line 1 column 7"},
      {"array at the end", kWhoami, "[", "EOF while parsing a list at line 1 column 1"},
      {"sequence for a text", kScan, R"([[]])", "invalid type: sequence, expected a string at line 1 column 1"},
      // Syntax.
      {"object at the end", kPoll, R"({"status":"a")", "EOF while parsing an object at line 1 column 13"},
      {"after a comma", kPoll, R"({"status":"a",)", "EOF while parsing a value at line 1 column 14"},
      {"text at the end", kPoll, R"({"status":"ab)", "EOF while parsing a string at line 1 column 13"},
      {"no colon", kPoll, R"({"status" "a"})", "expected `:` at line 1 column 11"},
      {"no comma", kPoll, R"({"status":"a" "b"})", "expected `,` or `}` at line 1 column 15"},
      {"bad literal", kPoll, R"({"status":nul})", "expected ident at line 1 column 14"},
      {"literal at the end", kPoll, R"({"status":tr)", "EOF while parsing a value at line 1 column 12"},
      {"no value", kPoll, R"({"status":x})", "expected value at line 1 column 11"},
      {"bare NaN", kEvent, R"({"id":NaN})", "expected value at line 1 column 7"},
      {"key not a text", kPoll, R"({1:2})", "key must be a string at line 1 column 2"},
      {"object trailing comma", kPoll, R"({"status":"a",})", "trailing comma at line 1 column 15"},
      {"comment", kPoll, R"({/*c*/"status":"a"})", "key must be a string at line 1 column 2"},
      // Texts.
      {"bad escape", kPoll, R"({"status":"\x"})", "invalid escape at line 1 column 13"},
      {"bad hex", kPoll, R"({"status":"\u12"})", "invalid escape at line 1 column 16"},
      {"hex at the end", kPoll, R"({"status":"\u12)", "EOF while parsing a string at line 1 column 15"},
      {"lone trailing surrogate", kPoll, R"({"status":"\uDC00"})",
       "lone leading surrogate in hex escape at line 1 column 17"},
      {"surrogate then text", kPoll, R"({"status":"\uD800"})", "unexpected end of hex escape at line 1 column 18"},
      {"surrogate then escape", kPoll, R"({"status":"\uD800\n"})",
       "unexpected end of hex escape at line 1 column 19"},
      {"surrogate pair broken", kPoll, R"({"status":"\uD800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 23"},
      {"control character", kPoll, "{\"status\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"raw line feed", kPoll, "{\"status\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"invalid UTF-8", kPoll, "{\"status\":\"\xff\"}", "invalid unicode code point at line 1 column 13"},
      // Skipped values are checked too.
      {"skipped unclosed", kPoll, R"({"x":[1})", "expected `,` or `]` at line 1 column 8"},
      {"skipped trailing comma", kPoll, R"({"x":[1,]})", "expected value at line 1 column 9"},
      {"skipped object comma", kPoll, R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {"skipped number", kPoll, R"({"x":-})", "invalid number at line 1 column 7"},
      {"skipped escape", kPoll, R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {"skipped control", kPoll, "{\"x\":\"\x02\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {"skipped at the end", kPoll, R"({"x":{"a":[)", "EOF while parsing a list at line 1 column 11"},
      // Depth.
      {"depth 128", kPoll, Nested(128), "ok"},
      {"depth 129", kPoll, Nested(129), "recursion limit exceeded at line 1 column 146"},
      {"very deep", kPoll, R"({"x":)" + std::string(100000, '['), "recursion limit exceeded at line 1 column 133"},
      {"very deep record", kScan, std::string(100000, '['),
       "invalid type: sequence, expected a string at line 1 column 1"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows each case that changed,
  // identified by its name.
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.input), c.want) << c.name;
  }
}

// The unknown key stands before the summary, so the reader has to stop exactly at the end of the
// skipped value to find what follows. The values cover nested containers, an empty list, null,
// escapes with a surrogate pair, and a negative number with an exponent.
TEST(Reader, SkipsUnknownKeysWithAnyValue) {
  for (std::string_view value : {R"({"a":[1,{"b":null}]})", "[]", "null", R"("x\u00e9\ud83d\ude00")", "-1.5e-3"}) {
    auto r = ReadFromText<ScanResult>(Scan(R"("user_email":)" + std::string(value) + R"(,"summary":)" +
                                 std::string(kSummary)));
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(r) << value << ": " << r.error().Message();
    // The skipped key leaves no trace in the record, so writing it back cannot bring it up again.
    EXPECT_EQ(Write(*r).find("user_email"), std::string::npos);
  }
}

// Reads one record from two layouts, in declaration order without whitespace and in reverse order
// with indentation, at each level of nesting.
TEST(Reader, IndentedAndReorderedReadTheSame) {
  // Leaves out extensions, parse_error, total_plugins and total_skills, so that the written form
  // below shows their defaults.
  const std::string compact = Scan(R"("clients":[{"client":"cursor","config_path":"/p","exists":true,)"
                                   R"("servers":[{"name":"n","endpoint":"e","transport":"stdio",)"
                                   R"("status":"unknown","orvane_managed":false}]}],"summary":)" +
                                   std::string(kSummary));
  // The raw text ends with a line feed after the closing brace, which also covers whitespace
  // behind the document.
  const std::string indented = R"({
  "summary": {
    "unknown_servers": 2, "approved_servers": 1, "total_servers": 3,
    "configured_count": 2, "total_clients": 9
  },
  "clients": [
    {
      "servers": [
        {"orvane_managed": false, "status": "unknown", "transport": "stdio", "endpoint": "e", "name": "n"}
      ],
      "exists": true, "config_path": "/p", "client": "cursor"
    }
  ],
  "hostname": "h",
  "timestamp": "t"
}
)";
  auto a = ReadFromText<ScanResult>(compact);
  auto b = ReadFromText<ScanResult>(indented);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  // Equality alone would also hold if both readings lost the same value; the comparison with
  // literal text that follows rules that out.
  EXPECT_EQ(*a, *b);
  // Every key reaches the page, also those quillet left out.
  EXPECT_EQ(Write(*a),
            R"({"timestamp":"t","hostname":"h","clients":[{"client":"cursor","config_path":"/p","exists":true,)"
            R"("servers":[{"name":"n","endpoint":"e","transport":"stdio","status":"unknown","orvane_managed":false}],)"
            R"("parse_error":""}],"extensions":[],"summary":{"total_clients":9,"configured_count":2,)"
            R"("total_servers":3,"approved_servers":1,"unknown_servers":2,"total_plugins":0,"total_skills":0}})");
}

// In array form the position selects the field, so fields can be left out only from the end, and
// only when those left out are defaulted.
TEST(Reader, ArrayForms) {
  // The forms mix freely: the outer record is an array while its last element, the summary, is an
  // object.
  auto scan = ReadFromText<ScanResult>(R"(["t","h",[],[],)" + std::string(kSummary) + "]");
  ASSERT_TRUE(scan) << scan.error().Message();
  EXPECT_TRUE(scan->clients.empty());
  EXPECT_EQ(scan->summary.unknown_servers, 2u);
  // A sixth element is one too many for a record of five fields. The text before the summary is 15
  // bytes and the summary 99, so the comma is byte 115 and the surplus 1 is byte 116, where
  // reading stops.
  EXPECT_EQ(MessageOf<ScanResult>(R"(["t","h",[],[],)" + std::string(kSummary) + ",1]"),
            "trailing characters at line 1 column 116");

  // One element is enough because the first field is required and the other six are defaulted; the
  // blanks and the line feed lie outside the document and are allowed.
  auto who = ReadFromText<WhoamiResult>(" [true] \n");
  ASSERT_TRUE(who) << who.error().Message();
  WhoamiResult signed_in;
  signed_in.authenticated = true;
  EXPECT_EQ(*who, signed_in);

  // Five numbers fill the required fields, and the sixth and seventh fields keep their default of
  // 0.
  auto summary = ReadFromText<ScanSummary>("[1,2,3,4,5]");
  ASSERT_TRUE(summary) << summary.error().Message();
  EXPECT_EQ(summary->total_plugins, 0u);

  // An empty array reads here because the record has no required field; for WhoamiResult the same
  // text fails with "invalid length 0".
  auto usage = ReadFromText<UsageBreakdownResponse>("[]");
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_EQ(Write(*usage), R"({"groupBy":"","items":[]})");
}

// Accepts the last value inside each range, as the counterpart of the refusals in the message
// table.
TEST(Reader, NumberBounds) {
  // 4294967295 is the largest u32; one more is refused as an invalid value.
  auto s = ReadFromText<ScanSummary>(SummaryWith("4294967295"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->total_servers, 4294967295u);

  // The smallest i64 still reads as an integer, while one less becomes a floating point number and
  // is refused.
  auto e = ReadFromText<StatsEvent>(R"({"id":-9223372036854775808,"timestamp":"t","event_type":"scan"})");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->id, std::numeric_limits<int64_t>::min());

  // 65535 is the largest u16. The other two keys are unknown to ProxySettings, so the null among
  // them is skipped and not refused.
  auto p = ReadFromText<ProxySettings>(R"({"proxy_port":65535,"configured_clients":null,"device_id":"d"})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->proxy_port, 65535);

  // An f64 field takes an integer, so 97 reads as 97.0. A value too small for a double becomes 0,
  // unlike 1e999, which is too large and gives "number out of range".
  auto item = ReadFromText<UsageBreakdownItem>(R"({"successRate":97,"avgLatencyMs":1e-400,"invocations":-3})");
  ASSERT_TRUE(item) << item.error().Message();
  EXPECT_EQ(item->success_rate, 97.0);
  EXPECT_EQ(item->avg_latency_ms, 0.0);
  EXPECT_EQ(item->invocations, -3);
  // The writer gives a non-finite f64 as null, yet null is refused here, so a record that holds
  // one cannot be read back from its own output.
  EXPECT_EQ(MessageOf<UsageBreakdownItem>(R"({"successRate":null})"),
            "invalid type: null, expected f64 at line 1 column 19");
}

TEST(Reader, TextsDecoded) {
  auto p = ReadFromText<DeviceFlowPoll>(R"({"status":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é"})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->status, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9");
}

// A value of each record with every field set away from its default.
ScanResult FullScan() {
  ScanResult s;
  // The time is held as text, so its nine fractional digits and its offset must come back
  // unchanged and not normalised.
  s.timestamp = "2026-01-02T03:04:05.123456789+01:00";
  // Mixes characters that need escaping (quote, backslash, line feed, control character) with some
  // that are written as they are.
  s.hostname = "host \"q\" \\ </>\n\x01 é";
  // Aggregate initialisation follows the declaration order, so a member added or moved in the
  // struct shifts these values. One client has servers and no error text, the other no servers and
  // an error text.
  s.clients = {{"claude-code", "/home/u/.claude.json", true,
                {{"a", "http://127.0.0.1:7777/mcp", "http", "approved", true},
                 {"b", "npx thing", "stdio", "unknown", false}},
                ""},
               {"cursor", "/p", false, {}, "bad\tjson"}};
  s.extensions = {{"claude-code", "plugin", "p", "1.0", "m", true, "d", "2025-01-01T00:00:00Z"}};
  // These totals agree with the lists above, but the reader does not compare them: other tests
  // read totals that do not add up.
  s.summary = {9, 2, 2, 1, 1, 1, 0};
  return s;
}

// Writes a value, reads it back and writes it again. A failed ASSERT leaves only this helper, so
// the caller goes on with its next record.
template <class R>
void ExpectRoundTrip(const R& value, std::string_view name) {
  std::string text = Write(value);
  auto back = ReadFromText<R>(text);
  ASSERT_TRUE(back) << name << ": " << back.error().Message();
  EXPECT_EQ(*back, value) << name;
  // Catches what operator== cannot see. -0.0 equals 0.0, so a reader that lost the sign would pass
  // the comparison above and show up only as different bytes.
  EXPECT_EQ(Write(*back), text) << name;
}

TEST(Writer, RoundTripsEveryRecord) {
  ExpectRoundTrip(FullScan(), "ScanResult");
  ExpectRoundTrip(ProxySettings{7777}, "ProxySettings");
  ExpectRoundTrip(WhoamiResult{true, "e@x", "u", "o", "Org", "2026-01-01T00:00:00Z", true}, "WhoamiResult");
  // A negative interval and the largest i64: the kind's range is the only limit on these fields.
  ExpectRoundTrip(DeviceFlowInit{"dc", "UC-12", "https://v", -5, 9223372036854775807}, "DeviceFlowInit");
  ExpectRoundTrip(DeviceFlowPoll{"complete", "m", "e@x", "u", "o", "Org"}, "DeviceFlowPoll");
  ExpectRoundTrip(ExchangeLink{"c", "", "t"}, "ExchangeLink");
  // Combines the smallest i64 and the largest u32 with a text that itself holds JSON, whose quotes
  // must be escaped on writing and restored on reading.
  ExpectRoundTrip(StatsResult{{1, 2, 3, 4},
                              {{std::numeric_limits<int64_t>::min(), "t", 4294967295u, 0, 1}},
                              {{7, "t", "scan", "cursor", "s", "approved", R"({"json":"in text"})"}}},
                  "StatsResult");
  // Doubles that expose a writer with too few digits or too narrow a range: 0.1, a third of 100,
  // 1e300, the smallest subnormal and negative zero. Non-finite values are left to the Form test,
  // since they do not survive reading.
  ExpectRoundTrip(UsageBreakdownResponse{"server",
                                         {{"id", "n", 10, 97.5, 1, 2, 0.1},
                                          {"", "", 0, 1e300, 0, 0, 5e-324},
                                          {"", "", 0, -0.0, 0, 0, 100.0 / 3}}},
                  "UsageBreakdownResponse");
}

// Compares with literal text, because a round trip would still pass if reader and writer shared
// the same mistake.
TEST(Writer, Form) {
  EXPECT_EQ(Write(DiscoveredServer{"n\"\\\n\r\t\b\f\x01\x1f", "a/b <&> é", "t", "s", true}),
            R"({"name":"n\"\\\n\r\t\b\f\u0001\u001f","endpoint":"a/b <&> é","transport":"t","status":"s",)"
            R"("orvane_managed":true})");
  EXPECT_EQ(Write(DiscoveredExtension{}),
            R"({"client":"","type":"","name":"","version":"","marketplace":"","enabled":false,"detail":"",)"
            R"("installed_at":""})");
  // Seven different values show that each key is tied to its own member; with equal values, two
  // swapped table entries would go unnoticed.
  EXPECT_EQ(Write(ScanSummary{1, 2, 3, 4, 5, 6, 7}),
            R"({"total_clients":1,"configured_count":2,"total_servers":3,"approved_servers":4,)"
            R"("unknown_servers":5,"total_plugins":6,"total_skills":7})");
  // NaN and infinity have no JSON form, so both are written as null and the key stays.
  UsageBreakdownItem odd{"i", "n", -1, std::nan(""), 0, 0, -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(Write(odd),
            R"({"id":"i","name":"n","invocations":-1,"successRate":null,"deniedCount":0,"errorCount":0,)"
            R"("avgLatencyMs":null})");
  EXPECT_EQ(Write(StatsResult{}),
            R"({"summary":{"scans_today":0,"scans_this_week":0,"total_scans":0,"config_changes":0},)"
            R"("history":[],"events":[]})");
}

// Covers the path that takes a parsed nlohmann value and so has no text position to report.
TEST(ValueReader, SameRulesWithoutPositions) {
  using nlohmann::json;
  struct Case {
    json value;
    std::string want;
  };
  // One message differs beyond the position: a surplus element is "invalid length 2, expected
  // fewer elements in array" here, since the whole array is known, while the text reader stops at
  // the element with "trailing characters".
  const std::vector<Case> cases = {
      {json::parse(R"({"proxy_port":8080,"other":null})"), "ok"},
      {json::parse("[8080]"), "ok"},
      {json::parse("[]"), "invalid length 0, expected struct ProxySettings with 1 element"},
      {json::parse("[1,2]"), "invalid length 2, expected fewer elements in array"},
      {json::parse(R"({})"), "missing field `proxy_port`"},
      {json::parse(R"({"proxy_port":null})"), "invalid type: null, expected u16"},
      {json::parse(R"({"proxy_port":-1})"), "invalid value: integer `-1`, expected u16"},
      {json::parse(R"({"proxy_port":65536})"), "invalid value: integer `65536`, expected u16"},
      {json::parse(R"({"proxy_port":1.5})"), "invalid type: floating point `1.5`, expected u16"},
      {json::parse(R"("x")"), R"(invalid type: string "x", expected struct ProxySettings)"},
      {json(true), "invalid type: boolean `true`, expected struct ProxySettings"},
  };
  // The cases carry no name, so the dumped value identifies the one that failed.
  for (const auto& c : cases) {
    auto r = ReadFromValue<ProxySettings>(c.value);
    EXPECT_EQ(r ? "ok" : r.error().Message(), c.want) << c.value.dump();
  }
}

// A record of the kinds that only quillet's documents use: a list of texts,
// and fields that may be null.
struct Tagged {
  // The one member that is not optional: null is refused for it, and an empty list stands for no
  // tags.
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> aliases;
  // Optional as a member but required in the table: the key must be given, though its value may be
  // null. The elements are plain records, so a null inside the list is refused.
  std::optional<std::vector<ProxySettings>> ports;
  // Comparing optionals keeps absent apart from present but empty, so a reader that turned "" or
  // [] into null would fail the tests below.
  bool operator==(const Tagged&) const = default;
};

}  // namespace

// A specialisation has to stand in a namespace that encloses the template, so the unnamed
// namespace is closed before it and opened again after it. It must also come before the first use
// of SchemaOf<Tagged>.
template <>
const RecordSchema& SchemaOf<Tagged>() {
  using R = Tagged;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The order of the entries is the order of the array form and of the written keys. The
  // four fields combine required and defaulted with nullable and not.
  static const RecordSchema s{"Tagged",
                              {Field<&R::tags>("tags", Presence::kRequired),
                               Field<&R::note>("note", Presence::kDefaulted, kOmitEmpty),
                               Field<&R::aliases>("aliases", Presence::kDefaulted),
                               Field<&R::ports>("ports", Presence::kRequired)}};
  return s;
}

namespace {

TEST(Reader, TextListsAndNullableFields) {
  struct Case {
    std::string input;
    std::string want;  // the message, or the record written back
  };
  // Accepted inputs show that a missing key and an explicit null give the same record, while ""
  // and [] stay present. In `[[]]` the fields at index 1 and 2 are defaulted, so the first
  // required one missing is ports at index 3, hence "invalid length 3".
  const std::vector<Case> cases = {
      {R"({"tags":["a","\u00e9"],"ports":null})", R"({"tags":["a","é"],"note":null,"aliases":null,"ports":null})"},
      {R"({"tags":[],"note":null,"aliases":null,"ports":null})",
       R"({"tags":[],"note":null,"aliases":null,"ports":null})"},
      {R"({"tags":[],"note":"","aliases":[],"ports":[]})", R"({"tags":[],"note":"","aliases":[],"ports":[]})"},
      {R"({"ports":[{"proxy_port":1}],"aliases":["x","y"],"note":"n","tags":["t"]})",
       R"({"tags":["t"],"note":"n","aliases":["x","y"],"ports":[{"proxy_port":1}]})"},
      {R"([["t"],null,["x"],null])", R"({"tags":["t"],"note":null,"aliases":["x"],"ports":null})"},
      // Null stands for absent only where the field may be null.
      {R"({"tags":null,"ports":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"tags":["a",null],"ports":null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"tags":[1],"ports":null})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"tags":"a","ports":null})", R"(invalid type: string "a", expected a sequence at line 1 column 11)"},
      {R"({"tags":{},"ports":null})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"tags":["a",],"ports":null})", "trailing comma at line 1 column 14"},
      {R"({"tags":["a" "b"],"ports":null})", "expected `,` or `]` at line 1 column 14"},
      {R"({"tags":["a")", "EOF while parsing a list at line 1 column 12"},
      {R"({"tags":[],"ports":[null]})", "invalid type: null, expected struct ProxySettings at line 1 column 24"},
      {R"({"tags":[],"ports":nul})", "expected ident at line 1 column 23"},
      {R"({"tags":[],"note":1,"ports":null})", "invalid type: integer `1`, expected a string at line 1 column 19"},
      {R"({"tags":[],"aliases":[true],"ports":null})",
       "invalid type: boolean `true`, expected a string at line 1 column 26"},
      {R"({"tags":[],"note":null,"note":"n","ports":null})", "duplicate field `note` at line 1 column 29"},
      {R"({"tags":[]})", "missing field `ports` at line 1 column 11"},
      // The index of the first required field missing, as for every record.
      {R"([[]])", "invalid length 3, expected struct Tagged with 4 elements at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = ReadFromText<Tagged>(c.input);
    // One comparison serves both outcomes: a record is compared in its written form, a failure by
    // its message.
    EXPECT_EQ(r ? Write(*r) : r.error().Message(), c.want) << c.input;
    // A failed read has no record to dereference, so the remaining checks are for accepted inputs.
    if (!r) continue;
    // Reading the written form again shows that null and empty values stay distinct on the way out
    // as well as on the way in.
    auto back = ReadFromText<Tagged>(Write(*r));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, *r) << c.input;
    // The value reader gives the same record.
    auto value = ReadFromValue<Tagged>(nlohmann::json::parse(c.input));
    ASSERT_TRUE(value) << value.error().Message();
    EXPECT_EQ(*value, *r) << c.input;
  }
}

TEST(ValueReader, TextListsAndNullableFields) {
  using nlohmann::json;
  // Inputs taken from the text reader's cases, with the same messages minus the position.
  // Malformed JSON is absent because the parser would reject it before the value reader is
  // reached.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"tags":null,"ports":null})", "invalid type: null, expected a sequence"},
      {R"({"tags":["a",null],"ports":null})", "invalid type: null, expected a string"},
      {R"({"tags":"a","ports":null})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"tags":[],"ports":[null]})", "invalid type: null, expected struct ProxySettings"},
      {R"({"tags":[],"note":1,"ports":null})", "invalid type: integer `1`, expected a string"},
      {R"({"tags":[]})", "missing field `ports`"},
  };
  for (const auto& [input, want] : cases) {
    auto r = ReadFromValue<Tagged>(json::parse(input));
    EXPECT_EQ(r ? "ok" : r.error().Message(), want) << input;
  }
}

TEST(Writer, NullableFieldsInDocuments) {
  // A field that may be null is written as null when absent, never left out.
  auto document = [](const Tagged& t) {
    // Uses the document writer, which obeys the Omit flags; Write gives every field and could not
    // show whether a flag is ignored.
    orvane::json::Writer w(orvane::json::Style::kCompact);
    WriteDocument(SchemaOf<Tagged>(), &t, w);
    // Finish is called on an rvalue, so the writer is given up here; each call of the lambda makes
    // a new one.
    return *std::move(w).Finish();
  };
  // note carries kOmitEmpty and is absent, yet appears as null. tags is not nullable, but its
  // flags are the default kNever, so its empty list is written too.
  EXPECT_EQ(document({}), R"({"tags":[],"note":null,"aliases":null,"ports":null})");
  // note holds "" and is still written in spite of kOmitEmpty, since that flag has no effect on a
  // nullable field. The vector types are spelled out because a bare {} would make the optional
  // absent instead of present and empty.
  EXPECT_EQ(document({{"a"}, "", std::vector<std::string>{}, std::vector<ProxySettings>{{7}}}),
            R"({"tags":["a"],"note":"","aliases":[],"ports":[{"proxy_port":7}]})");
}

}  // namespace
}  // namespace orvane::contract
