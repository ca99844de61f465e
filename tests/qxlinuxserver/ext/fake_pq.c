/* Stand-in for libpq in tests: it exports the names the binding resolves except PQftype and,
   when built with QX_FAKE_NO_EXEC, PQexec as well. The bodies are never called. */
#define QX_STUB(name) void name(void) {}

QX_STUB(PQconnectdb)
QX_STUB(PQstatus)
QX_STUB(PQerrorMessage)
QX_STUB(PQfinish)
QX_STUB(PQprepare)
QX_STUB(PQexecPrepared)
#ifndef QX_FAKE_NO_EXEC
QX_STUB(PQexec)
#endif
QX_STUB(PQclear)
QX_STUB(PQnparams)
QX_STUB(PQparamtype)
QX_STUB(PQsendQuery)
QX_STUB(PQgetResult)
QX_STUB(PQresultStatus)
QX_STUB(PQntuples)
QX_STUB(PQnfields)
QX_STUB(PQfname)
QX_STUB(PQgetvalue)
QX_STUB(PQgetlength)
QX_STUB(PQgetisnull)
QX_STUB(PQcmdTuples)
QX_STUB(PQescapeStringConn)
QX_STUB(PQfreemem)
QX_STUB(PQexecParams)
QX_STUB(PQconnectdbParams)
QX_STUB(PQresultErrorField)
