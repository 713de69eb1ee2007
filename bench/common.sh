# Shared by the collector benchmarks (sourced): stopping what a script started, a free port in
# the range QTELREC_PORTS gives ("LOW-HIGH"), and the formats file every one of them feeds.

# Stops the given processes and waits until each is gone.
stop() {
  for p in "$@"; do kill "$p" 2> /dev/null || true; done
  for p in "$@"; do while kill -0 "$p" 2> /dev/null; do sleep 0.1; done; done
}

# A port of QTELREC_PORTS that nothing on loopback answers on now.
free_port() {
  local p
  while :; do
    p=$(shuf -i "$QTELREC_PORTS" -n 1)
    (echo > "/dev/tcp/127.0.0.1/$p") 2> /dev/null || { echo "$p"; return; }
  done
}

# Writes the benchmarks' formats file (the public information and the one table "load") to $1.
write_formats() {
  printf 'tolva_public:1 type:byte lastver:int\r\nload:5 client:int n:int\r\n' > "$1"
}
