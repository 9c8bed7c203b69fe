# Sourced by the server benchmarks: writes WORK/nginx.conf for nginx serving WORK/www over HTTPS
# on 127.0.0.1:PORT with the team server's certificate, one worker per core given.
# usage: nginx_conf WORK PORT WORKERS CERT KEY
nginx_conf() {
  local work=$1 port=$2 workers=$3 cert=$4 key=$5
  cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nb; proxy_temp_path $work/np; fastcgi_temp_path $work/nf; uwsgi_temp_path $work/nu; scgi_temp_path $work/ns;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port ssl;
    # The versions the server accepts, so both negotiate the same TLS 1.3 cipher (Debian's nginx
    # would otherwise settle on TLS 1.2 with AES-128).
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    root $work/www;
  }
}
CONF
}
