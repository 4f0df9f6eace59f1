#!/bin/bash
# Serves an update-server catalog with lighttpd on 127.0.0.1 (tests, demo, a lab mirror).
#
#   update-server-run.sh fg    CGI CATALOG PORT RUNDIR   run lighttpd in the foreground (exec)
#   update-server-run.sh start CGI CATALOG PORT RUNDIR   start it in the background and wait
#                                                        until /cgi/u answers (up to 10 s)
#   update-server-run.sh stop  RUNDIR                    stop what "start" started
#
# CGI is the built update-server program, CATALOG its catalog directory; RUNDIR receives the
# generated configuration, the error log, the pid file and the FastCGI socket. lighttpd keeps
# VC_UPDATE_SERVER_PROCS processes of the program running (default: one per core), each
# letting VC_UPDATE_SERVER_WAITING requests (default 32) wait for it; further ones get 503.
# VC_UPDATE_SERVER_CGI=1 starts the program for every request instead (CGI).
# VC_UPDATE_SERVER_ADDRESS replaces the listening address 127.0.0.1. VC_UPDATE_SERVER_TLS_CERT
# and VC_UPDATE_SERVER_TLS_KEY (PEM files of the server's certificate chain and private key)
# make it an https server (lighttpd-mod-openssl); "start" then waits for the port only.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

configure() { # CGI CATALOG PORT RUNDIR
  local cgi catalog port=$3 rundir=$4
  cgi=$(realpath "$1")
  mkdir -p "$2" "$rundir/htdocs"
  catalog=$(realpath "$2")
  rundir=$(realpath "$rundir")
  [[ $port =~ ^[0-9]+$ ]] || { echo "update-server-run: bad port '$port'" >&2; exit 2; }
  [ -x "$cgi" ] || { echo "update-server-run: $cgi is not executable" >&2; exit 2; }
  local procs=${VC_UPDATE_SERVER_PROCS:-$(nproc)} waiting=${VC_UPDATE_SERVER_WAITING:-32}
  [[ $procs =~ ^[1-9][0-9]{0,3}$ && $waiting =~ ^[0-9]{1,6}$ ]] || {
    echo "update-server-run: VC_UPDATE_SERVER_PROCS and VC_UPDATE_SERVER_WAITING must be counts" >&2
    exit 2
  }
  local serve=fastcgi
  [ "${VC_UPDATE_SERVER_CGI:-}" = 1 ] && serve=cgi
  local fields=(-e "s|@ADDRESS@|${VC_UPDATE_SERVER_ADDRESS:-127.0.0.1}|" -e "s|@PORT@|$port|"
    -e "s|@RUNDIR@|$rundir|g" -e "s|@CGI@|$cgi|" -e "s|@CATALOG@|$catalog|"
    -e "s|@PROCS@|$procs|" -e "s|@WAITING@|$waiting|")
  sed "${fields[@]}" "$here/update-server/lighttpd.conf.in" >"$rundir/lighttpd.conf"
  sed "${fields[@]}" "$here/update-server/$serve.conf.in" >"$rundir/serve.conf"
  if [ -n "${VC_UPDATE_SERVER_TLS_CERT:-}" ]; then
    cat >>"$rundir/lighttpd.conf" <<EOF_TLS

# https with the given certificate (lighttpd-mod-openssl)
server.modules += ("mod_openssl")
ssl.engine = "enable"
ssl.pemfile = "$(realpath "$VC_UPDATE_SERVER_TLS_CERT")"
ssl.privkey = "$(realpath "$VC_UPDATE_SERVER_TLS_KEY")"
EOF_TLS
  fi
  lighttpd -tt -f "$rundir/lighttpd.conf" >/dev/null
}

ping_server() { # PORT: true when op=hi answers "ok" (https: when the port accepts)
  local reply
  if [ -n "${VC_UPDATE_SERVER_TLS_CERT:-}" ]; then
    { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
    exec 3>&-
    return 0
  fi
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /cgi/u?op=hi&rv=2& HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  reply=$(timeout 2 cat <&3 || true)
  exec 3>&-
  grep -q '^ok' <<<"$reply"
}

case "${1:-}" in
  fg)
    [ $# -eq 5 ] || { echo "usage: $0 fg CGI CATALOG PORT RUNDIR" >&2; exit 2; }
    configure "$2" "$3" "$4" "$5"
    exec lighttpd -D -f "$5/lighttpd.conf"
    ;;
  start)
    [ $# -eq 5 ] || { echo "usage: $0 start CGI CATALOG PORT RUNDIR" >&2; exit 2; }
    configure "$2" "$3" "$4" "$5"
    lighttpd -D -f "$5/lighttpd.conf" >>"$5/error.log" 2>&1 &
    echo $! >"$5/lighttpd.pid"
    for _ in $(seq 100); do
      if ping_server "$4"; then exit 0; fi
      kill -0 "$(cat "$5/lighttpd.pid")" 2>/dev/null || break
      sleep 0.1
    done
    echo "update-server-run: lighttpd did not answer on port $4 (see $5/error.log)" >&2
    kill "$(cat "$5/lighttpd.pid")" 2>/dev/null || true
    exit 1
    ;;
  stop)
    [ $# -eq 2 ] || { echo "usage: $0 stop RUNDIR" >&2; exit 2; }
    if [ -f "$2/lighttpd.pid" ]; then
      kill "$(cat "$2/lighttpd.pid")" 2>/dev/null || true
      rm -f "$2/lighttpd.pid"
    fi
    ;;
  *)
    sed -n '2,16p' "$0" >&2
    exit 2
    ;;
esac
