// The desktop's 19 commands as its page calls them: each command's name, its
// one argument's key (if it takes one) and what the page may send there, and
// the reply's form and record. The desktop's dispatcher reads
// the arguments by these keys; the page's command map is generated from this
// table.
#pragma once

#include <array>
#include <string_view>

namespace orvane::contract {

// What an argument holds.
enum class ArgType { kText, kPort, kSettings };
// kRequired: the page sends a value; kNullable: the page sends a value or
// null; kOptional: the page may leave the key out. The desktop takes an
// absent key of the last two as null.
enum class ArgPresence { kRequired, kNullable, kOptional };

struct CommandArg {
  std::string_view key;  // "" when the command takes no argument
  ArgType type = ArgType::kText;
  ArgPresence presence = ArgPresence::kRequired;
};

// What a command answers: null, the record, the record or null, a list of
// the records or null, or quillet's output as text.
enum class ReplyForm { kNull, kRecord, kRecordOrNull, kListOrNull, kText };

struct Reply {
  ReplyForm form = ReplyForm::kNull;
  std::string_view record;  // the record's name, for the three record forms
};

struct Command {
  std::string_view name;
  CommandArg arg;
  Reply reply;
};

inline constexpr Command kCheckAuth{"check_auth", {}, {ReplyForm::kRecord, "WhoamiResult"}};
inline constexpr Command kStartLogin{"start_login", {}, {ReplyForm::kRecord, "DeviceFlowInit"}};
inline constexpr Command kPollLogin{"poll_login", {"deviceCode"}, {ReplyForm::kRecord, "DeviceFlowPoll"}};
inline constexpr Command kGetExchangeLink{"get_exchange_link", {}, {ReplyForm::kRecordOrNull, "ExchangeLink"}};
inline constexpr Command kLogout{"logout", {}, {}};
inline constexpr Command kSyncConfigs{"sync_configs", {}, {ReplyForm::kRecord, "SyncReport"}};
inline constexpr Command kConfigureClient{"configure_client", {"client"}, {ReplyForm::kText, ""}};
inline constexpr Command kUnconfigureClient{"unconfigure_client", {"client"}, {ReplyForm::kText, ""}};
inline constexpr Command kGetMyServers{"get_my_servers", {}, {ReplyForm::kListOrNull, "MyServer"}};
inline constexpr Command kGetCliStats{"get_cli_stats", {}, {ReplyForm::kRecord, "StatsResult"}};
inline constexpr Command kGetUsageBreakdown{
    "get_usage_breakdown", {"groupBy", ArgType::kText, ArgPresence::kOptional}, {ReplyForm::kRecord, "UsageBreakdownResponse"}};
inline constexpr Command kRunAuditNow{"run_audit_now", {}, {ReplyForm::kRecord, "ScanResult"}};
inline constexpr Command kGetLatestScan{"get_latest_scan", {}, {ReplyForm::kRecordOrNull, "ScanResult"}};
inline constexpr Command kGetSettings{"get_settings", {}, {ReplyForm::kRecord, "AppSettings"}};
inline constexpr Command kSaveSettings{"save_settings", {"newSettings", ArgType::kSettings}, {}};
inline constexpr Command kProxyStatus{"proxy_status", {}, {ReplyForm::kRecord, "ProxySettings"}};
inline constexpr Command kSetProxyPort{"set_proxy_port", {"port", ArgType::kPort}, {}};
inline constexpr Command kRevealInFinder{"reveal_in_finder", {"path"}, {}};
inline constexpr Command kSetUpdateAvailable{
    "set_update_available", {"version", ArgType::kText, ArgPresence::kNullable}, {}};

inline constexpr std::array<Command, 19> kCommands = {
    kCheckAuth,     kStartLogin,    kPollLogin,         kGetExchangeLink,  kLogout,
    kSyncConfigs,   kConfigureClient, kUnconfigureClient, kGetMyServers,   kGetCliStats,
    kGetUsageBreakdown, kRunAuditNow, kGetLatestScan,   kGetSettings,      kSaveSettings,
    kProxyStatus,   kSetProxyPort,  kRevealInFinder,    kSetUpdateAvailable};

}  // namespace orvane::contract
