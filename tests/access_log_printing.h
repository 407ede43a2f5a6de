// Readable failure messages for access logs in QCOMPARE.
#pragma once

#include <QTest>
#include <string>

#include "card/messages.h"
#include "tests/logging_backend.h"

inline std::string Describe(const AccessLog& log) {
    std::string text;
    for (const auto& access : log) {
        text += std::string(access.write ? "out " : "in ") + Hex(access.port, 3) + " " +
                Hex(access.value, 2) + "; ";
    }
    // Without this, an empty log would show as a blank in the failure message.
    return text.empty() ? "(no access)" : text;
}

namespace QTest {
template <>
inline char* toString(const AccessLog& log) {
    // QTest frees the result with delete[], so it needs a qstrdup copy that outlives the temporary
    // string.
    return qstrdup(Describe(log).c_str());
}
}  // namespace QTest
