# Sourced by scripts/test: starts the tests' PostgreSQL server and exports QX_TEST_PG_URI
# (postgresql://qxtest:secret@127.0.0.1:PORT/; tests append their database name).
# A server that does not start fails the whole run.
if ! qx_pg_env=$("$root/scripts/pg-test-server" start); then
  echo "test: the PostgreSQL test server could not be started" >&2
  exit 1
fi
eval "$qx_pg_env"
unset qx_pg_env
export QX_TEST_PG_URI QX_TEST_PG_DIR PGGSSENCMODE
cleanups+=("'$root/scripts/pg-test-server' stop '$QX_TEST_PG_DIR'")
echo "test: PostgreSQL test server at ${QX_TEST_PG_URI%%:secret@*}@${QX_TEST_PG_URI#*@}"
