// A stand-in tray host on the session bus: a StatusNotifierWatcher of the
// test's own that sees a tray item register, reads its properties and its
// menu, and clicks the menu's entries as a panel would.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace desktop::e2e {

struct MenuItem {
  int id = 0;
  std::string label;  // as a host shows it: "__" is "_", a lone "_" marks a mnemonic
  bool separator = false;
  bool enabled = true;
  std::string shortcut;  // "Control+q"; "" for none
};

class TrayHost {
 public:
  // Owns the watcher's name; fails the test when it cannot.
  TrayHost();
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Waits until an item has registered; false when none came.
  bool WaitItem();
  // A text property of the item ("Title", "Id", "Status").
  std::string Property(const std::string& name);
  // The item's menu, its top level in order.
  std::vector<MenuItem> Menu();
  // Clicks the entry with this label; false when there is none.
  bool Click(const std::string& label);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace desktop::e2e
