#!/usr/bin/env bash
# Builds the application and runs its main job: the embedded bundle turns a video URL into a
# proxy URL on port 17654 and plays it. Without a URL argument it makes a sample clip with
# ffmpeg and serves it from nginx on loopback, so it works on a machine without network.
#   scripts/run.sh [URL]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR=$build "$root/scripts/build.sh"

url=${1:-}
work=$(mktemp -d)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$url" ]; then
  chmod 755 "$work"
  mkdir -p "$work/www" "$work/logs"
  ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine=frequency=440 \
    -t 10 -c:v libx264 -pix_fmt yuv420p -c:a aac -movflags +faststart -fflags +bitexact "$work/www/sample.mp4"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$work/nginx.conf" <<CONF
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  types { video/mp4 mp4; }
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
  mkdir -p "$work/tmp"
  nginx -p "$work/" -c "$work/nginx.conf" -e "$work/logs/error.log" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 50); do curl -fso /dev/null "http://127.0.0.1:$port/sample.mp4" && break; sleep 0.1; done
  url="http://127.0.0.1:$port/sample.mp4"
fi

options=$(python3 -c 'import json,sys; print(json.dumps({"url": sys.argv[1]}))' "$url")
set +e
"$build/app/quilm" --launch-options "$options"
status=$?
set -e
exit $status
