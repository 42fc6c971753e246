// Recording executions and the closing of a mandate in its record.
#include "core/calendar.hpp"
#include "sepa/mandates/manager.hpp"
#include "sepa/mandates/record.hpp"
#include "sepa/model/clock.hpp"

namespace kestrum::sepa {

void MandateManager::update_mandate(std::string_view mref, const DateArg& executed, std::optional<bool> closed) {
  std::string path = stored_pdf_path(mref);
  record::edit_locked(path, [&](std::string_view pdf, SepaInfo& stored) {
    // Read after the record: a stored file that cannot be read is reported first.
    auto when = record::value_of(executed);
    if (const auto* d = std::get_if<Date>(&when)) stored.record["executed"] = calendar::iso_format(*d);
    if (const auto* dt = std::get_if<DateTime>(&when))
      stored.record["executed"] = record::iso_datetime(*dt) + executed.utc_offset;
    if (closed) stored.record["closed"] = *closed;
    stored.record["modified"] = record::iso_datetime(clock::now());
    return put_sepa_info(pdf, stored.record);
  });
}

}  // namespace kestrum::sepa
