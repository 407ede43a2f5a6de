// Readable failure messages for access logs in QCOMPARE.
#pragma once

#include <QTest>
#include <cstdio>
#include <string>

#include "tests/logging_backend.h"

inline std::string Describe(const AccessLog& log) {
    std::string text;
    for (const auto& access : log) {
        char item[32];
        std::snprintf(item, sizeof item, "%s 0x%03x 0x%02x; ", access.write ? "out" : "in",
                      static_cast<unsigned>(access.port), access.value);
        text += item;
    }
    return text.empty() ? "(no access)" : text;
}

namespace QTest {
template <>
inline char* toString(const AccessLog& log) {
    return qstrdup(Describe(log).c_str());
}
}  // namespace QTest
