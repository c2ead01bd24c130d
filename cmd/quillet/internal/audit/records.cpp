// The scan's document: the record that pkg/contract declares, with the time
// the scan began in its text form.
#include "cmd/quillet/internal/audit/audit.h"

namespace quillet::audit {

void ScanResult::WriteJSON(orvane::json::Writer& w) const {
  orvane::contract::ScanResult record{orvane::timeutil::FormatRFC3339Nano(timestamp), hostname, clients,
                                      extensions, summary};
  record.WriteJSON(w);
}

}  // namespace quillet::audit
