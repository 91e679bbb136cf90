# shellcheck shell=bash
# Sourced by the HTTP benchmarks: the request they measure, its answer, and nginx as the anchor
# of the metadata API.

# Both servers answer GET $target with the same 14-byte JSON body.
# shellcheck disable=SC2034 # used by the scripts that source this one
target=/metadata/region
# shellcheck disable=SC2034
body='{"value":"eu"}'

# writeNginxConf DIR PORT BODY [MASTER]: a configuration in DIR/nginx.conf for one worker on
# 127.0.0.1:PORT that answers every GET with the JSON BODY and logs each request to
# DIR/access.log. MASTER "off" keeps everything in one process (as under strace or valgrind).
writeNginxConf() {
  local dir=$1 port=$2 body=$3 master=${4:-on}
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
master_process $master;
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    location / {
      default_type application/json;
      return 200 '$body';
    }
  }
}
CONF
}

# freePort PORT: the first port from PORT up that nothing listens on.
freePort() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    port=$((port + 1))
  done
  echo "$port"
}

# waitForPort PORT: until something accepts on 127.0.0.1:PORT (at most about 30 s).
waitForPort() {
  local _
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
