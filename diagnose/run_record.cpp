/*
 * Turns the end of a diagnosis run into a record and decides whether that record is kept. A run's
 * end is built first, either from a report with judged lines or from a reason why none were
 * judged; the record then copies its outcome, texts and line verdicts next to the card's facts and
 * the options. Keeping comes last: the options are asked first, then the local history, then the
 * shared one, and the resulting fate can be written as JSON.
 */
#include "diagnose/run_record.h"

#include <utility>

#include "diagnose/diagnose_command.h"
#include "records/record_fields.h"

namespace {

// The card as the record keeps it, from the facts the card layer handed over once.
RecordedCard RecordedCardOf(const CardOpening& opening) {
    const CardFacts& card = opening.facts;
    RecordedCard recorded;
    recorded.setting = card.setting;
    recorded.description = opening.message;
    recorded.simulated = card.simulated();
    // The base the card answers at: a raw or simulated card's own; for one run by the kernel's
    // driver, the base it was attached at, where that is known (the driver alone knows it).
    if (card.kind != CardKind::KernelDriver) {
        recorded.base = card.base;
    } else if (card.attachedBase) {
        recorded.base = static_cast<int32_t>(*card.attachedBase);
    }
    recorded.comediNode = card.comediNode;
    recorded.comediDriver = card.comediDriver;
    recorded.comediBoard = card.comediBoard;
    recorded.pciSlot = card.pciSlot;
    if (card.pciIds) {
        recorded.pciVendor = card.pciIds->vendor;
        recorded.pciDevice = card.pciIds->device;
        recorded.pciSubsystemVendor = card.pciIds->subsystemVendor;
        recorded.pciSubsystemDevice = card.pciIds->subsystemDevice;
    }
    return recorded;
}

}  // namespace

RunEnd JudgedEnd(DiagnosisReport report) {
    RunEnd end;
    // The status, the outcome and both texts are worked out from the report before the last step
    // moves it away; that move has to stay last.
    end.exitStatus = DiagnosisExitStatus(report);
    end.outcome = end.exitStatus == 0 ? RunOutcome::Pass : RunOutcome::Fail;
    end.document = JsonReport(report);
    end.printed = FormatHumanReport(report);
    end.report = std::move(report);
    return end;
}

RunEnd UnjudgedEnd(RunOutcome outcome, int exitStatus, const std::string& why) {
    RunEnd end;
    end.outcome = outcome;
    end.exitStatus = exitStatus;
    end.document["error"] = why;
    end.document["result"] = ResultName(outcome);
    // The program's name and the newline added here are taken off again by the station, which
    // shows only the reason.
    end.printed = std::string(kDiagnoseProgram) + ": " + why + "\n";
    return end;
}

BenchRecord MakeBenchRecord(const RunEnd& end, const DiagnoseOptions& options,
                            const RunFacts& facts) {
    BenchRecord record;
    record.id = NewRecordId();
    record.started = facts.started;
    record.duration = facts.duration;
    record.bench = facts.bench;
    record.user = facts.user;
    record.version = DIO_LOOPBACK_VERSION;
    record.card = RecordedCardOf(facts.card);
    record.serial = options.serial;
    record.cable = options.cable;
    record.note = options.note;
    for (Channel driving : options.directions) {
        record.directions.push_back(ChannelNumber(driving));
    }
    record.repeat = options.repeat;
    record.outcome = end.outcome;
    record.result = ResultName(end.outcome);
    record.exitStatus = end.exitStatus;
    // Without a report the record simply has no lines; its outcome and printed text still tell how
    // the run ended.
    if (end.report) {
        for (const LineVerdict& line : end.report->lines) {
            RecordedLine finding;
            finding.name = LineName(line.driving, line.line);
            finding.line = line.line;
            finding.direction = ChannelNumber(line.driving);
            finding.verdict = VerdictName(line.verdict);
            for (int partner : line.partners) {
                // Partners are line numbers on the same driving channel as the line itself, so
                // they are named with that channel.
                finding.partners.push_back(LineName(line.driving, partner));
            }
            finding.detail = VerdictExplanation(line);
            record.lines.push_back(std::move(finding));
        }
    }
    record.portAccesses = facts.portAccesses;
    // The indent of -1 asks for the compact form, which keeps the document on one line.
    record.report = JsonText(end.document, -1);
    record.printed = end.printed;
    return record;
}

RecordFate KeepRecord(const BenchRecord& record, const DiagnoseOptions& options,
                      const RunRecording& recording) {
    // Asked before anything else, so --no-record wins even when --record is given too.
    if (options.noRecord) {
        return {false, false, "--no-record", {}};
    }
    if (record.card.simulated && !options.record) {
        return {false, false, "a run on the simulated card is recorded only with --record", {}};
    }
    if (!recording.keep) {
        return {false, false, recording.whyNotKept, {}};
    }
    // Assumes success, and is replaced as a whole if keeping fails, so kept and failed are never
    // both true.
    RecordFate fate{true, false, {}, {}};
    if (std::optional<Failure> failed = recording.keep(record)) {
        fate = {false, true, failed->error, {}};
    }
    // Reached after a failed keep as well: the record is still offered to the shared history, with
    // fate.kept false to say the local one does not hold it.
    if (recording.share) {
        fate.shared = recording.share(record, fate.kept);
    }
    return fate;
}

nlohmann::ordered_json RecordFateJson(const RecordFate& fate, const std::string& id) {
    nlohmann::ordered_json json;
    json["kept"] = fate.kept;
    if (fate.kept) {
        json["id"] = id;
    } else {
        json["why"] = fate.why;
    }
    // With no shared history named the field is left out altogether, which differs from a record
    // that was named a destination but not sent.
    if (fate.shared.named) {
        json["shared"]["sent"] = fate.shared.sent;
        if (!fate.shared.sent) {
            json["shared"]["why"] = fate.shared.why;
        }
    }
    return json;
}
