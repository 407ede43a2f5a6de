/*
 * Loads PostgreSQL's client library at run time and hands its functions out as one table of
 * pointers. The first call of Libpq runs LoadLibpq, which opens the library and binds the
 * functions one by one; the outcome, table or failure, is kept for the rest of the process.
 */
#include "records/libpq_calls.h"

#include "records/loaded_library.h"

namespace {

constexpr const char* kLibpq = "libpq.so.5";

Result<LibpqCalls> LoadLibpq() {
    return LoadCalls<LibpqCalls>(
        kLibpq, "a shared history needs PostgreSQL's client library (Debian's libpq5): ",
        [](FunctionBinder& bind, LibpqCalls& calls) {
            // The compiler takes each type from the field, not from the string, so the two names
            // on a line must agree. A field left out here would stay null.
            bind("PQclear", calls.PQclear);
            bind("PQconnectdbParams", calls.PQconnectdbParams);
            bind("PQconnectionNeedsPassword", calls.PQconnectionNeedsPassword);
            bind("PQconninfoFree", calls.PQconninfoFree);
            bind("PQconninfoParse", calls.PQconninfoParse);
            bind("PQerrorMessage", calls.PQerrorMessage);
            bind("PQexec", calls.PQexec);
            bind("PQexecParams", calls.PQexecParams);
            bind("PQfinish", calls.PQfinish);
            bind("PQfreemem", calls.PQfreemem);
            bind("PQgetResult", calls.PQgetResult);
            bind("PQgetisnull", calls.PQgetisnull);
            bind("PQgetvalue", calls.PQgetvalue);
            bind("PQntuples", calls.PQntuples);
            bind("PQresultErrorField", calls.PQresultErrorField);
            bind("PQresultStatus", calls.PQresultStatus);
            bind("PQsendQueryParams", calls.PQsendQueryParams);
            bind("PQsetNoticeProcessor", calls.PQsetNoticeProcessor);
            bind("PQsetSingleRowMode", calls.PQsetSingleRowMode);
            bind("PQstatus", calls.PQstatus);
        });
}

}  // namespace

const Result<LibpqCalls>& Libpq() {
    static const Result<LibpqCalls> loaded = LoadLibpq();
    return loaded;
}
