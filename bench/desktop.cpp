// bench_desktop: how long orvane-desktop takes from exec to its first screen
// painted, beside a minimal GTK + web view program; from exec to its page's
// first script; and how much memory the whole process tree holds once
// started.
//
//   bench_desktop [--signed-in] [--runs N] [--screen-runs N] [--memory-runs N]
//                 [--settle SECONDS] [--program PATH] [--probe PATH]
//                 [--floor PATH]
//   bench_desktop --scans [--replies N] [--program PATH] [--settle SECONDS]
//
// Run it inside an X display and a session bus (tests/desktop/gui-session
// does both). The first screen is seen from the X server: from exec until
// the window's pixels show the sign-in screen's button (with --signed-in,
// the main layout with the audit's card of the home's AI tool; for the
// minimal program, the box above its paragraph), read each time the server
// reports that the window's contents changed; the two programs take turns,
// so that a change of load moves both. The time to the first script is measured with the
// probe: the program over a page whose first script asks the program to
// exit, so a run from spawn to exit is the time to the first script plus a
// short way out. The memory is measured with the program over its real
// page: PSS summed over the program and every process under it (the web
// and network processes), read once its first screen is painted and
// WebKit's web and network processes are up. Each run ends with the whole
// tree gone: the program, then every process it started.
//
// --scans measures instead what a long day of large audits leaves behind:
// the program over its real page, driven through WebKit's WebDriver, with a
// stand-in quillet beside it whose audit prints a scan of nine AI tools with
// 1,000 servers each; Run Audit is pressed 40 times, each time once the last
// audit has been shown, and each process's USS (its private pages) and the
// tree's PSS are read `settle` seconds after the 5th and after the 40th.
// With --replies N, a day's use follows: N answers of get_latest_scan, the
// memory read after every 100 and `settle` seconds after the last.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/first_screen.h"
#include "bench/runs.h"
#include "tests/support/shared.h"
#include "tests/support/webdriver.h"

namespace {

constexpr double kTargetMs = 500;
constexpr double kTargetMib = 300;
constexpr double kTargetScreenRatio = 1.3;
constexpr double kTargetGrowthMib = 10;
// A start that shows nothing in this long is a failed run.
constexpr auto kScreenDeadline = std::chrono::seconds(60);

int usage() {
  std::fprintf(stderr,
               "usage: bench_desktop [--signed-in] [--runs N] [--screen-runs N] [--memory-runs N] [--settle SECONDS] "
               "[--program PATH] [--probe PATH] [--floor PATH]\n"
               "       bench_desktop --scans [--replies N] [--program PATH] [--settle SECONDS]\n");
  return 2;
}

// A program timed from exec to its first screen, and what marks that screen.
struct Contender {
  std::string label;
  std::string program;
  std::string title;  // of its window
  orvane::bench::ScreenMark mark;
  orvane::bench::Measured timed;
};

std::vector<int> children(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int child; in >> child;) out.push_back(child);
  }
  return out;
}

// The process and every process under it.
void addTree(int pid, std::vector<int>& out) {
  out.push_back(pid);
  for (int child : children(pid)) addTree(child, out);
}

// A field of the process's smaps_rollup summed, in KiB.
long rollupKb(int pid, const std::vector<std::string>& fields) {
  long total = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    for (const auto& f : fields)
      if (line.rfind(f + ":", 0) == 0) total += std::atol(line.c_str() + f.size() + 1);
  return total;
}

// PSS of the process and all under it, in KiB.
long treePssKb(int pid) {
  std::vector<int> tree;
  addTree(pid, tree);
  long total = 0;
  for (int p : tree) total += rollupKb(p, {"Pss"});
  return total;
}

std::string exeName(int pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// A process's start time (field 22 of its stat), or nothing when it is gone
// or a zombie: with the pid, what names one process for good.
std::optional<long long> startTime(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field, state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  // After the state: fields 4 to 21, then the start time.
  for (int i = 4; i <= 21; ++i) fields >> field;
  long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

// The processes of a tree, each as its pid and start time.
std::vector<std::pair<int, long long>> treeOf(int pid) {
  std::vector<int> pids;
  addTree(pid, pids);
  std::vector<std::pair<int, long long>> out;
  for (int p : pids)
    if (auto t = startTime(p)) out.emplace_back(p, *t);
  return out;
}

// Ends the program and every process it started (WebKit's web and network
// processes, quillet serve): SIGTERM to the program, then waits for it and
// for each process of its tree to be gone, so that the next round starts on
// a machine without them. What is left after 10 s is killed. Returns how
// many had to be.
int endTree(orvane::process::Child& child) {
  const auto tree = treeOf(child.Pid());
  child.Signal(SIGTERM);
  child.Wait();
  const auto left = [&] {
    std::vector<int> out;
    for (const auto& [pid, start] : tree)
      if (startTime(pid) == start) out.push_back(pid);
    return out;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!left().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<int> stuck = left();
  for (int pid : stuck) ::kill(pid, SIGKILL);
  while (!left().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return static_cast<int>(stuck.size());
}

// Whether the tree holds WebKit's web and network processes.
bool webKitUp(int pid) {
  std::vector<int> pids;
  addTree(pid, pids);
  bool web = false, network = false;
  for (int p : pids) {
    const std::string name = exeName(p);
    web = web || name == "WebKitWebProcess";
    network = network || name == "WebKitNetworkProcess";
  }
  return web && network;
}

// One run: exec, the mark seen, `hold` more, then the program ended.
// Nothing, after printing why, when it does not start or shows nothing in
// time (its last picture is left in `dump`).
std::optional<double> screenRun(orvane::bench::ScreenWatch& watch, const Contender& c,
                                const orvane::process::Options& options, const std::string& dump,
                                std::chrono::seconds hold) {
  watch.Arm();
  const auto start = std::chrono::steady_clock::now();
  auto child = orvane::process::Start({c.program}, options);
  if (!child) {
    std::fprintf(stderr, "bench_desktop: start %s: %s\n", c.program.c_str(), child.error().Message().c_str());
    return std::nullopt;
  }
  auto seen = watch.WaitForMark(c.title, c.mark, start + kScreenDeadline, dump);
  std::this_thread::sleep_for(hold);
  if (const int killed = endTree(**child); killed > 0)
    std::fprintf(stderr, "bench_desktop: %s: %d of its processes were still there 10 s after it ended; killed\n",
                 c.label.c_str(), killed);
  if (!seen) {
    std::fprintf(stderr, "bench_desktop: %s showed no first screen within %lld s; its last picture: %s\n",
                 c.label.c_str(), static_cast<long long>(kScreenDeadline.count()), dump.c_str());
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(*seen - start).count();
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}


// The running processes outside `ours` that run WebKit: its own programs
// and any program with its script engine mapped, as "PID NAME". They share
// WebKit's library pages with the measured processes, so that while they
// run, and as they start and end, those pages count in the measured USS or
// not.
std::vector<std::string> otherWebKitProcesses(const std::vector<int>& ours) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    if (pid == getpid() || std::find(ours.begin(), ours.end(), pid) != ours.end()) continue;
    const std::string exe = exeName(pid);
    if (exe.empty()) continue;  // a kernel thread, a zombie or gone
    bool webkit = exe.rfind("WebKit", 0) == 0;
    std::ifstream maps(entry.path() / "maps");
    for (std::string line; !webkit && std::getline(maps, line);)
      webkit = line.find("libjavascriptcoregtk") != std::string::npos;
    if (webkit) out.push_back(name + " " + exe);
  }
  return out;
}

// The figures of one moment: each process's USS by its program's name, the
// part of it that the process allocated itself (its anonymous pages), and
// the tree's PSS, in KiB. The rest of a USS is pages of the libraries that
// no other process has mapped just then: it moves with what else runs on
// the machine, not with what the process holds.
struct Memory {
  std::vector<std::pair<std::string, long>> uss;
  std::vector<long> anon;
  long pss = 0;
};

Memory readMemory(int desktop) {
  Memory m;
  m.pss = treePssKb(desktop);
  std::vector<int> pids = {desktop};
  for (int child : children(desktop)) pids.push_back(child);
  for (int pid : pids) {
    const std::string name = exeName(pid);
    if (name.rfind("orvane-desktop", 0) != 0 && name.rfind("WebKit", 0) != 0) continue;
    m.uss.emplace_back(name, rollupKb(pid, {"Private_Clean", "Private_Dirty"}));
    m.anon.push_back(rollupKb(pid, {"Anonymous"}));
  }
  return m;
}

// The day after the audits: `replies` answers of get_latest_scan (the whole
// scan, read by the page), four on their way at a time, with each process's
// memory read after every 100 and `settle` seconds after the last. Prints
// the rows, the web process's growth per 100 replies after the first 500
// (the slope of a least-squares line) and the tree's PSS at the end; false
// when a reply failed.
bool dayOfReplies(orvane::testutil::WebDriver& driver, int desktop, int replies, int settle, double& end_pss_mib) {
  constexpr int kBatch = 100, kWarm = 500;
  const std::string fetch = R"(
    const [count, done] = arguments;
    let failed = "", left = count;
    async function one() {
      while (left > 0) {
        left--;
        try {
          const scan = await window.orvane.invoke("get_latest_scan");
          if (!scan.clients.length) failed = "an empty scan";
        } catch (e) {
          failed = String(e && e.message);
        }
      }
    }
    Promise.all([one(), one(), one(), one()]).then(() => done(failed));
  )";
  std::printf("\n%d replies of get_latest_scan, 4 on their way at a time; memory after every %d\n", replies, kBatch);
  std::printf("%8s %12s %12s %12s %12s\n", "replies", "tree PSS", "web USS", "web anon", "UI USS");
  std::vector<std::pair<double, double>> web;  // (replies, web USS MiB) from kWarm on
  const auto row = [&](const std::string& label, int done) {
    const Memory m = readMemory(desktop);
    double web_uss = 0, web_anon = 0, ui_uss = 0;
    for (size_t k = 0; k < m.uss.size(); ++k) {
      if (m.uss[k].first == "WebKitWebProcess") {
        web_uss = m.uss[k].second / 1024.0;
        web_anon = m.anon[k] / 1024.0;
      } else if (m.uss[k].first.rfind("orvane-desktop", 0) == 0) {
        ui_uss = m.uss[k].second / 1024.0;
      }
    }
    std::printf("%8s %12.1f %12.1f %12.1f %12.1f\n", label.c_str(), m.pss / 1024.0, web_uss, web_anon, ui_uss);
    std::fflush(stdout);
    if (done >= kWarm) web.emplace_back(done, web_uss);
    return m.pss / 1024.0;
  };
  for (int done = 0; done < replies;) {
    const int n = std::min(kBatch, replies - done);
    const nlohmann::json got = driver.Script(fetch, {n});
    if (got != nlohmann::json("")) {
      std::fprintf(stderr, "bench_desktop: replies %d to %d: %s\n", done + 1, done + n, got.dump().c_str());
      return false;
    }
    done += n;
    row(std::to_string(done), done);
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  end_pss_mib = row("+" + std::to_string(settle) + " s", -1);
  if (web.size() >= 2) {
    double mx = 0, my = 0;
    for (const auto& [x, y] : web) mx += x, my += y;
    mx /= static_cast<double>(web.size());
    my /= static_cast<double>(web.size());
    double sxy = 0, sxx = 0;
    for (const auto& [x, y] : web) sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
    std::printf("web process USS growth after the first %d replies: %.2f MiB per 100 replies\n", kWarm,
                sxx > 0 ? sxy / sxx * 100 : 0.0);
  }
  return true;
}

int scansMode(const std::string& program, int settle, int replies, const orvane::bench::TempTree& home) {
  constexpr int kScans = 40, kEarly = 5;
  // The program in a folder of its own, the stand-in quillet beside it.
  const std::string dir = home.Path() + "/program";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(program, dir + "/orvane-desktop");
  const std::string scan = orvane::testutil::LargeScan(1000);
  std::ofstream(dir + "/scan.json") << scan;
  const uint16_t proxy = orvane::testutil::FreePort(), port = orvane::testutil::FreePort();
  std::ofstream(dir + "/quillet") << "#!/bin/sh\n"
                                     "case \"$1\" in\n"
                                     "  audit) exec cat '" << dir << "/scan.json' ;;\n"
                                     "  whoami) echo '{\"authenticated\":true,\"email\":\"a@b.c\"}' ;;\n"
                                     "  settings) echo '{\"proxy_port\": " << proxy << "}' ;;\n"
                                     "  serve) while kill -0 $PPID 2>/dev/null; do sleep 1; done ;;\n"
                                     "  servers) echo '[]' ;;\n"
                                     "esac\n";
  std::filesystem::permissions(dir + "/quillet", std::filesystem::perms::owner_all);

  orvane::process::Options options;
  // The driver leads a group with all it starts, so that its end is the
  // end of them all: the program only hides its window when the session
  // closes it, and a program left running holds the driver's outputs open.
  options.own_group = true;
  options.end_grace = std::chrono::seconds(10);
  options.env = orvane::process::EnvWith({{"HOME", home.Path()},
                                          {"XDG_RUNTIME_DIR", home.Path() + "/run"},
                                          {"XDG_CONFIG_HOME", std::nullopt},
                                          {"APPDATA", std::nullopt},
                                          {"NO_AT_BRIDGE", "1"},
                                          {"GTK_A11Y", "none"},
                                          {"PATH", "/usr/bin:/bin"}});
  auto driver_process =
      orvane::process::Start({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, options);
  if (!driver_process) {
    std::fprintf(stderr, "bench_desktop: start WebKitWebDriver: %s\n", driver_process.error().Message().c_str());
    return 1;
  }
  orvane::testutil::WebDriver driver(port);
  // A press or a day's batch of replies runs as one script, which may take
  // long on a large scan.
  if (auto opened = driver.Open(dir + "/orvane-desktop", std::chrono::minutes(5)); !opened) {
    std::fprintf(stderr, "bench_desktop: %s\n", opened.error().Message().c_str());
    return 1;
  }
  int desktop = 0;
  for (int child : children((*driver_process)->Pid()))
    if (exeName(child) == "orvane-desktop") desktop = child;
  std::printf("%s over its real page, %d audits of 9 clients x 1,000 servers (a scan of %.2f MB)\n",
              program.c_str(), kScans, scan.size() / 1e6);

  // Run Audit pressed once the audit before has been shown: its button is
  // back and the scan's first card is drawn.
  const std::string press = R"(
    const done = arguments[0];
    const button = () => [...document.querySelectorAll("button")].find(b => b.textContent.trim() === "Run Audit");
    const until = (ready, then) => (function wait() { if (ready()) then(); else setTimeout(wait, 20); })();
    until(() => button() && document.querySelector("[data-testid=client-card-cursor]"), () => {
      button().click();
      until(() => !button(), () => until(() => button() && document.querySelector("[data-testid=client-card-cursor]"),
                                       () => done(true)));
    });
  )";
  Memory early, late;
  // Other WebKit processes seen from the first figures to the last.
  std::vector<std::string> others;
  const auto lookForOthers = [&] {
    std::vector<int> ours;
    addTree(getpid(), ours);
    for (auto& p : otherWebKitProcesses(ours))
      if (std::find(others.begin(), others.end(), p) == others.end()) others.push_back(std::move(p));
  };
  for (int i = 1; i <= kScans; ++i) {
    auto pressed = driver.Script(press);
    if (pressed != nlohmann::json(true)) {
      std::fprintf(stderr, "bench_desktop: audit %d: %s\n", i, pressed.dump().c_str());
      driver.Close();
      return 1;
    }
    if (i >= kEarly) lookForOthers();
    if (i == kEarly || i == kScans) {
      std::this_thread::sleep_for(std::chrono::seconds(settle));
      (i == kEarly ? early : late) = readMemory(desktop);
      lookForOthers();
    }
  }
  double day_pss = 0;
  const bool day = replies > 0;
  if (day && !dayOfReplies(driver, desktop, replies, settle, day_pss)) {
    driver.Close();
    return 1;
  }
  if (day) lookForOthers();
  driver.Close();
  (*driver_process)->End();
  (*driver_process)->Wait();

  std::printf("%-28s %14s %14s %14s\n", "", "after 5 MiB", "after 40 MiB", "growth MiB");
  double largest = 0;
  for (size_t k = 0; k < early.uss.size() && k < late.uss.size(); ++k) {
    const double a = early.uss[k].second / 1024.0, b = late.uss[k].second / 1024.0;
    std::printf("%-28s %14.1f %14.1f %14.1f\n", ("USS " + early.uss[k].first).c_str(), a, b, b - a);
    largest = std::max(largest, b - a);
    const double ea = early.anon[k] / 1024.0, la = late.anon[k] / 1024.0;
    std::printf("%-28s %14.1f %14.1f %14.1f\n", "  of which anonymous", ea, la, la - ea);
  }
  std::printf("%-28s %14.1f %14.1f %14.1f\n", "PSS of the process tree", early.pss / 1024.0, late.pss / 1024.0,
              (late.pss - early.pss) / 1024.0);
  orvane::bench::PrintLoadAverage("the end");
  if (!others.empty()) {
    std::string list;
    for (const auto& p : others) list += (list.empty() ? "" : ", ") + p;
    std::printf("warning: other WebKit processes ran during the measurement (%s): the USS figures move with them\n",
                list.c_str());
  }
  orvane::bench::PrintTarget("each process's USS growth from 5 to 40 audits (MiB), largest", largest, "under 10",
                             largest < kTargetGrowthMib);
  orvane::bench::PrintTarget("process tree PSS after 40 audits (MiB)", late.pss / 1024.0, "under 300",
                             late.pss / 1024.0 < kTargetMib);
  if (day)
    orvane::bench::PrintTarget(("process tree PSS after " + std::to_string(replies) + " replies (MiB)").c_str(), day_pss,
                               "under 300", day_pss < kTargetMib);
  return 0;
}

// A home as a signed-in user's second day leaves it: the credentials
// quillet keeps and one AI tool's file with servers in it, so that the
// audit finds a configured client and the page opens on the main layout.
// The organisation's addresses point at a closed port of this machine, so
// that what the desktop asks of it fails at once instead of going out. The
// keyring is the user's, unlocked at login (see unlockedKeyring).
bool signIn(const std::string& home, std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  if (auto written = orvane::bench::WriteCredentials(home, "access-token", "refresh-token"); !written) {
    std::fprintf(stderr, "bench_desktop: %s\n", written.error().Message().c_str());
    return false;
  }
  std::filesystem::create_directories(home + "/.cursor");
  std::ofstream(home + "/.cursor/mcp.json")
      << R"({"mcpServers":{"github":{"command":"npx","args":["-y","@example/github-mcp"]},)"
         R"("linear":{"url":"https://mcp.linear.example/sse"},"notes":{"command":"notes-mcp"}}})";
  const std::string closed = "http://127.0.0.1:" + std::to_string(orvane::testutil::FreePort());
  env.push_back({"QUILLET_GATEWAY_URL", closed});
  env.push_back({"QUILLET_PLATFORM_URL", closed});
  return true;
}

// A keyring daemon on the session bus for the home, its login keyring
// unlocked, as a user's session has it; without one the session bus starts
// a daemon on the first lookup that asks for a password nobody gives.
// Nothing, after printing why, when it cannot be started.
std::unique_ptr<orvane::process::Child> unlockedKeyring(const orvane::process::Options& session) {
  orvane::process::Options o = session;
  o.stdin_data = "bench";
  o.end_with_parent = true;
  auto daemon = orvane::process::Start(
      {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, o);
  if (!daemon) {
    std::fprintf(stderr, "bench_desktop: start gnome-keyring-daemon: %s\n", daemon.error().Message().c_str());
    return nullptr;
  }
  return std::move(*daemon);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20, screen_runs = 15, memory_runs = 3, settle = 5, replies = 0;
  bool scans = false, signed_in = false;
  std::string program = DESKTOP_PATH, probe = DESKTOP_PROBE_PATH, floor = DESKTOP_FLOOR_PATH;
  if (!orvane::bench::ParseOptions(argc, argv, {orvane::bench::CountOption("--runs", runs),
                                                orvane::bench::CountOption("--screen-runs", screen_runs),
                                                orvane::bench::TextOption("--floor", floor),
                                                orvane::bench::CountOption("--memory-runs", memory_runs),
                                                orvane::bench::CountOption("--settle", settle),
                                                orvane::bench::CountOption("--replies", replies),
                                                orvane::bench::TextOption("--program", program),
                                                orvane::bench::TextOption("--probe", probe),
                                                orvane::bench::FlagOption("--scans", scans),
                                                orvane::bench::FlagOption("--signed-in", signed_in)}))
    return usage();
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "bench_desktop: no X display; run it under tests/desktop/gui-session\n");
    return 2;
  }
  auto watch = orvane::bench::ScreenWatch::Open();
  if (!watch) return 2;
  auto home = orvane::bench::TempTree::Make("bench-desktop");
  if (!home) {
    std::fprintf(stderr, "bench_desktop: %s\n", home.error().Message().c_str());
    return 1;
  }
  std::filesystem::create_directories(home->Path() + "/run");
  std::filesystem::permissions(home->Path() + "/run", std::filesystem::perms::owner_all);
  if (scans) {
    orvane::bench::PrintLoadAverage();
    return scansMode(program, settle, replies, *home);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {{"HOME", home->Path()},
                                                                         {"XDG_RUNTIME_DIR", home->Path() + "/run"},
                                                                         {"XDG_CONFIG_HOME", std::nullopt},
                                                                         {"APPDATA", std::nullopt},
                                                                         {"NO_AT_BRIDGE", "1"}};
  if (signed_in && !signIn(home->Path(), env)) return 1;
  orvane::process::Options options;
  options.env = orvane::process::EnvWith(env);
  std::unique_ptr<orvane::process::Child> keyring;
  if (signed_in && !(keyring = unlockedKeyring(options))) return 1;

  orvane::bench::PrintLoadAverage();

  // The sign-in screen's button: 300 px wide, filled with the dark theme's
  // lightest colour (that of the headings' text, whose rows of pixels are
  // never that long) on a first start, its label breaking the rows across
  // its middle; the minimal page's box beside its paragraph: 280 px of pure
  // blue.
  std::vector<Contender> contenders = {
      {"minimal GTK + web view", floor, "Orvane floor", {0x0000ff, 250, 300}, {}},
      {"orvane-desktop", program, "Orvane", {0xece9df, 250, 300}, {}},
  };
  // Signed in: the header of the audit's card of the home's AI tool, a row
  // of the cards' fill (the dark theme's second background) as wide as the
  // content column, which only a drawn scan shows.
  if (signed_in) contenders[1].mark = {0x1d1d1b, 430, 460};
  // Both marks are the same kind of event: a box of one fill colour, of a
  // known width, drawn by the page.
  for (const auto& c : contenders)
    std::printf("mark of %s: a row of %d to %d pixels of #%06x\n", c.label.c_str(), c.mark.min_run, c.mark.max_run,
                c.mark.rgb);
  if (signed_in)
    std::printf("(signed in, orvane-desktop's card may first be drawn from the copy of the last screen that its page "
                "keeps)\n");
  std::printf("%d rounds from exec to the first screen painted (%s), the programs taking turns\n", screen_runs,
              signed_in ? "signed in: the main layout with the last scan" : "signed out: the sign-in screen");
  std::vector<double> ratios;
  for (int round = 0; round <= screen_runs; ++round) {
    double ms[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const int i = round % 2 == 0 ? k : 1 - k;
      const std::string dump =
          (std::filesystem::temp_directory_path() / ("bench_desktop-last-screen-" + std::to_string(i) + ".ppm")).string();
      // The uncounted round lets each program run on for `settle` seconds
      // after its first screen, as a day of use would, so that what its
      // page keeps for the next start (for orvane-desktop, the copy of the
      // last main layout) is written before it ends; later rounds end at
      // the mark.
      auto t = screenRun(*watch, contenders[i], options, dump, std::chrono::seconds(round == 0 ? settle : 0));
      if (!t) return 1;
      ms[i] = *t;
    }
    if (round == 0) continue;  // the uncounted round: caches warm for both
    for (int i = 0; i < 2; ++i) contenders[i].timed.ms.push_back(ms[i]);
    ratios.push_back(ms[1] / ms[0]);
  }
  std::printf("%-46s %10s %10s %10s\n", "", "median ms", "p90 ms", "min ms");
  for (auto& c : contenders) {
    std::sort(c.timed.ms.begin(), c.timed.ms.end());
    std::printf("%-46s %10.1f %10.1f %10.1f\n", ("exec to first screen, " + c.label).c_str(), c.timed.Median(),
                percentile(c.timed.ms, 0.9), c.timed.ms.front());
  }
  std::sort(ratios.begin(), ratios.end());
  const double screen_ratio = contenders[1].timed.Median() / contenders[0].timed.Median();
  std::printf("first screen, orvane-desktop / minimal (medians): %.2f; median of the rounds' ratios: %.2f\n",
              screen_ratio, orvane::bench::Measured{ratios, 0, {}}.Median());
  orvane::bench::PrintLoadAverage("the first screens' end");

  std::printf("%s, %d runs from exec to the page's first script\n", probe.c_str(), runs);
  auto timed = orvane::bench::Measure("first script", {probe}, options, runs);
  if (!timed) return 1;
  orvane::bench::PrintHead();
  orvane::bench::PrintRow("exec to first script", *timed);

  // The memory at an event, not at a time: once the first screen is
  // painted and WebKit's web and network processes are both up, whatever
  // the load makes of the time that takes.
  std::vector<long> pss;
  const Contender& desktop = contenders[1];
  for (int i = 0; i < memory_runs; ++i) {
    const std::string dump = (std::filesystem::temp_directory_path() / "bench_desktop-last-screen-memory.ppm").string();
    watch->Arm();
    const auto start = std::chrono::steady_clock::now();
    auto child = orvane::process::Start({program}, options);
    if (!child) {
      std::fprintf(stderr, "bench_desktop: start %s: %s\n", program.c_str(), child.error().Message().c_str());
      return 1;
    }
    const bool seen = watch->WaitForMark(desktop.title, desktop.mark, start + kScreenDeadline, dump).has_value();
    while (seen && !webKitUp((*child)->Pid()) && std::chrono::steady_clock::now() < start + kScreenDeadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool up = seen && webKitUp((*child)->Pid());
    if (up) pss.push_back(treePssKb((*child)->Pid()));
    endTree(**child);
    if (!up) {
      std::fprintf(stderr, "bench_desktop: memory run %d: %s within %lld s; its last picture: %s\n", i + 1,
                   seen ? "WebKit's web and network processes were not both up" : "no first screen",
                   static_cast<long long>(kScreenDeadline.count()), dump.c_str());
      return 1;
    }
  }
  std::sort(pss.begin(), pss.end());
  const double mib = pss[pss.size() / 2] / 1024.0;
  std::printf("%s: PSS of the process tree at its first screen, WebKit's web and network processes up, median of "
              "%d: %.1f MiB (min %.1f, max %.1f)\n",
              program.c_str(), memory_runs, mib, pss.front() / 1024.0, pss.back() / 1024.0);
  if (keyring) keyring->Signal(SIGTERM);
  orvane::bench::PrintLoadAverage("the end");
  orvane::bench::PrintTarget("first screen / minimal program's (medians)", screen_ratio, "under 1.3",
                             screen_ratio < kTargetScreenRatio);
  orvane::bench::PrintTarget("exec to first script, median (ms)", timed->Median(), "under 500", timed->Median() < kTargetMs);
  orvane::bench::PrintTarget("process tree PSS (MiB)", mib, "under 300, aim 250", mib < kTargetMib);
  return 0;
}
