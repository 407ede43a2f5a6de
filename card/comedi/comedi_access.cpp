#include "card/comedi/comedi_access.h"

#include "card/card_io.h"
#include "card/comedi/comedi_card.h"
#include "card/comedi/comedi_setting.h"
#include "card/messages.h"
#include "card/stderr_report.h"

CardAccess PrepareComediCard(const PortSettings& settings, const ComediCalls& calls) {
    const std::string prefix = "KIVLIB_CARD=" + ShownSetting(*settings.card) + ": ";
    Result<ComediSetting> parsed = ParseComediSetting(*settings.card);
    if (!parsed.ok()) {
        return CardNotFound(prefix + parsed.error);
    }
    if (settings.ports && !settings.ports->empty()) {
        ReportOnStderr("warning: KIVLIB_PORTS=" + ShownSetting(*settings.ports) +
                       " is ignored: a Comedi card is reached through its kernel driver");
    }
    ComediOpen open = OpenComediCard(calls, *parsed.value);
    if (!open.card) {
        return open.accessRefused ? FailedToOpen(prefix + open.error)
                                  : CardNotFound(prefix + open.error);
    }
    CardAccess access;
    access.portsOpen = true;
    access.cardFound = true;
    access.base = kComediCardBase;
    access.message = open.described + ", reached through comedilib; its ports are shown at " +
                     HexPort(kComediCardBase) + "-" +
                     HexPort(kComediCardBase + kCardPortCount - 1u);
    access.backend = std::move(open.card);
    return access;
}
