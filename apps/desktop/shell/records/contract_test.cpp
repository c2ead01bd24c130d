// The records read what quillet prints: the documents under tests/contract,
// which quillet's own tests write from real runs (with the temporary home,
// the organisation's address, times and values drawn afresh replaced by
// placeholders of the same JSON type).
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/contract/record_table.h"
#include "pkg/contract/records.h"
#include "apps/desktop/shell/records/records.h"

namespace desktop::records {
namespace {

std::string contractFile(const std::string& name) {
  std::ifstream in(std::filesystem::path(ORVANE_CONTRACT_DIR) / (name + ".json"), std::ios::binary);
  EXPECT_TRUE(in) << name << ".json is missing";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys of the document that no field of the record's table reads, each
// as its path ("clients[2].config_path"). A key quillet renamed shows here
// even where the desktop's field has a default.
void unreadKeys(const RecordSchema& schema, const nlohmann::json& doc, const std::string& at,
                std::vector<std::string>& out) {
  if (doc.is_array() && at.empty()) {  // a document that is a list of the record
    for (size_t i = 0; i < doc.size(); ++i) unreadKeys(schema, doc[i], "[" + std::to_string(i) + "]", out);
    return;
  }
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    const FieldSpec* field = nullptr;
    for (const auto& f : schema.fields)
      if (f.key == key) field = &f;
    const std::string path = at.empty() ? key : at + "." + key;
    if (field == nullptr) {
      out.push_back(path);
    } else if (field->kind == FieldKind::kRecord) {
      unreadKeys(field->schema(), value, path, out);
    } else if (field->kind == FieldKind::kList && value.is_array()) {
      for (size_t i = 0; i < value.size(); ++i)
        unreadKeys(field->schema(), value[i], path + "[" + std::to_string(i) + "]", out);
    }
  }
}

template <class R>
orvane::errors::Result<void> readAs(std::string_view text) {
  auto r = ReadFromText<R>(text);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The keys of the document that fields of the record's table read, by
// table, nested records and list elements included.
void readKeys(const RecordSchema& schema, const nlohmann::json& doc,
              std::map<const RecordSchema*, std::set<std::string_view>>& out) {
  out[&schema];
  if (doc.is_array()) {  // a document that is a list of the record
    for (const auto& e : doc) readKeys(schema, e, out);
    return;
  }
  if (!doc.is_object()) return;
  for (const auto& f : schema.fields) {
    auto at = doc.find(std::string(f.key));
    if (at == doc.end()) continue;
    out[&schema].insert(f.key);
    if (f.kind == FieldKind::kRecord) readKeys(f.schema(), *at, out);
    if (f.kind == FieldKind::kList && at->is_array())
      for (const auto& e : *at) readKeys(f.schema(), e, out);
  }
}

struct Document {
  const char* name;
  orvane::errors::Result<void> (*read)(std::string_view text);
  // The record's table when the desktop keeps the whole document, so that
  // every key must be one of its fields; nullptr when it reads only part.
  const RecordSchema& (*whole)();
  // The table it is read with, whole or in part; nullptr for a document
  // that goes to the page as it is.
  const RecordSchema& (*table)();
};

// Every document of tests/contract and how the desktop reads it.
const std::vector<Document>& documents() {
  static const std::vector<Document> all = {
      {"audit", readAs<ScanResult>, SchemaOf<ScanResult>, SchemaOf<ScanResult>},
      {"whoami", readAs<WhoamiResult>, SchemaOf<WhoamiResult>, SchemaOf<WhoamiResult>},
      {"whoami-expired", readAs<WhoamiResult>, SchemaOf<WhoamiResult>, SchemaOf<WhoamiResult>},
      {"exchange-link", readAs<ExchangeLink>, SchemaOf<ExchangeLink>, SchemaOf<ExchangeLink>},
      {"auth-start", readAs<DeviceFlowInit>, SchemaOf<DeviceFlowInit>, SchemaOf<DeviceFlowInit>},
      {"auth-poll-pending", readAs<DeviceFlowPoll>, SchemaOf<DeviceFlowPoll>, SchemaOf<DeviceFlowPoll>},
      {"auth-poll-complete", readAs<DeviceFlowPoll>, SchemaOf<DeviceFlowPoll>, SchemaOf<DeviceFlowPoll>},
      {"auth-poll-denied", readAs<DeviceFlowPoll>, SchemaOf<DeviceFlowPoll>, SchemaOf<DeviceFlowPoll>},
      {"stats", readAs<StatsResult>, SchemaOf<StatsResult>, SchemaOf<StatsResult>},
      {"usage", readAs<UsageBreakdownResponse>, SchemaOf<UsageBreakdownResponse>, SchemaOf<UsageBreakdownResponse>},
      // A sync's entry has an error only when its client failed, which the
      // documents' run has none of; quillet prints the entry through the
      // same table.
      {"config-sync", readAs<SyncReport>, SchemaOf<SyncReport>, nullptr},
      // The sidecar takes the port from the settings, as it reads them.
      {"settings-get",
       [](std::string_view text) -> orvane::errors::Result<void> {
         while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
         auto s = ParseProxySettings(text);
         if (!s) return std::unexpected(std::move(s.error()));
         return {};
       },
       nullptr, SchemaOf<ProxySettings>},
      // The server list goes to the page as it is; its elements are the
      // records whose types the page is given.
      {"servers", CheckText, orvane::contract::SchemaOf<orvane::contract::MyServer>,
       orvane::contract::SchemaOf<orvane::contract::MyServer>},
  };
  return all;
}

TEST(Contract, RecordsReadWhatQuilletPrints) {
  for (const auto& d : documents()) {
    SCOPED_TRACE(d.name);
    const std::string text = contractFile(d.name);
    auto read = d.read(text);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().Message());
    if (d.whole == nullptr) continue;
    std::vector<std::string> unread;
    unreadKeys(d.whole(), nlohmann::json::parse(text), "", unread);
    EXPECT_EQ(unread, std::vector<std::string>{}) << "keys quillet prints that no field of the record reads";
  }
}

// A field that no document holds is one whose key quillet could rename
// unseen: the desktop would read its default.
TEST(Contract, EveryFieldOfEveryRecordIsInSomeDocument) {
  std::map<const RecordSchema*, std::set<std::string_view>> seen;
  for (const auto& d : documents())
    if (d.table != nullptr) readKeys(d.table(), nlohmann::json::parse(contractFile(d.name)), seen);
  for (const auto& [schema, keys] : seen)
    for (const auto& f : schema->fields)
      EXPECT_TRUE(keys.contains(f.key)) << "struct " << schema->name << ": field " << f.key
                                        << " is in no document under tests/contract";
}

TEST(Contract, RecordsCarryTheContractValues) {
  auto scan = ReadFromText<ScanResult>(contractFile("audit"));
  ASSERT_TRUE(scan.has_value()) << scan.error().Message();
  ASSERT_EQ(scan->clients.size(), 9u);
  EXPECT_EQ(scan->clients[0].client, "claude-code");
  ASSERT_EQ(scan->clients[0].servers.size(), 1u);
  EXPECT_EQ(scan->clients[0].servers[0].transport, "stdio");
  EXPECT_EQ(scan->summary.total_clients, 9u);

  auto usage = ReadFromText<UsageBreakdownResponse>(contractFile("usage"));
  ASSERT_TRUE(usage.has_value()) << usage.error().Message();
  ASSERT_EQ(usage->items.size(), 1u);
  EXPECT_EQ(usage->items[0].success_rate, 75.0);
}

}  // namespace
}  // namespace desktop::records
