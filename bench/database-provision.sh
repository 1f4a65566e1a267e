#!/usr/bin/env bash
# Cold provisioning of a PostgreSQL database (new data folder: initdb, start,
# readiness, login and database) by the database service, beside the same
# steps run by hand with initdb, pg_ctl start and createdb.
#
# Target: the service's time is at most the by-hand time plus its readiness
# poll interval (0.5 s).
# Run: make build && bash bench/database-provision.sh   (needs hyperfine; as
# root the engines run as the user nobody)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$PWD/build"
manifest="$PWD/kit/Services/Databases/Catalogue/service-manifest.json"
pgbin=/usr/lib/postgresql/15/bin
if ! command -v hyperfine >/dev/null || [ ! -x "$pgbin/initdb" ] || [ ! -x "$build/bench/qm-provision" ]; then
  echo "database-provision: skipped (needs hyperfine, PostgreSQL 15 and a build)"
  exit 0
fi

work=$(mktemp -d /tmp/qm-bench-db-XXXXXX)
chmod 755 "$work"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown nobody "$work"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
root="$work/root"
stop="$pgbin/pg_ctl stop -D $root/postgresql/data -m fast >/dev/null 2>&1 || true; rm -rf $root"
trap 'HOME=$work "${as_user[@]}" bash -c "$stop"; rm -rf "$work"' EXIT

HOME=$work "${as_user[@]}" hyperfine --runs 5 \
  --prepare "$stop" --cleanup "$stop" \
  -n service "$build/bench/qm-provision $root $port $manifest" \
  -n by-hand "mkdir -p $root/postgresql && $pgbin/initdb -D $root/postgresql/data -U quillmere --encoding=UTF8 --locale=C >/dev/null && $pgbin/pg_ctl start -D $root/postgresql/data -o '-p $port -c listen_addresses=127.0.0.1 -k $root/postgresql' -l $root/postgresql/postgres.log -w >/dev/null && $pgbin/createdb -h 127.0.0.1 -p $port -U quillmere shop"
