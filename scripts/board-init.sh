#!/bin/sh
# The emulated board's init (scripts/test-board.sh puts it in the guest root as
# /init). Runs each step against the meter on /dev/ttyS0, prints one verdict
# line per step on the console, frames the outputs as base64 between markers
# (uuencode -m: base64) and powers off.
export PATH=/opt/pmx/bin:/usr/bin:/bin:/usr/sbin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "board: init at $(cut -d' ' -f1 /proc/uptime) s"

param() { sed -n "s/.*board\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
meter_line=$(param line)
rounds=$(param rounds)
steps=$(param steps)
port=/dev/ttyS0
settings=/work/settings.json
plugin=/opt/pmx/lib/pmx/plugins/pmx4410tq.so
out=/work/out
uptime_now() { cut -d' ' -f1 /proc/uptime; }
seconds_since() { awk -v a="$1" -v b="$(uptime_now)" 'BEGIN { printf "%.1f", b - a }'; }
verdict() { echo "board: $1: $2"; }
as_meter() { su -s /bin/sh meter -c "$*"; }

# The line's settings as stty shows them, in the meter's terms: 9600,8E1.
stty_line() {
  stty -F "$port" -a 2>/dev/null | tr ' ;' '\n\n' | awk '
    /^speed$/ { getline; speed = $0 }
    $0 == "cs5" || $0 == "cs6" || $0 == "cs7" || $0 == "cs8" { bits = substr($0, 3) }
    $0 == "parenb" { parity = "E" } $0 == "-parenb" { parity = "N" }
    $0 == "parodd" { odd = 1 }
    $0 == "cstopb" { stop = 2 } $0 == "-cstopb" { stop = 1 }
    END { if (parity == "E" && odd) parity = "O"; print speed "," bits parity stop }'
}

if [ ! -c "$port" ]; then
  verdict port "FAIL, no $port: the 16550 on PCI did not appear"
  echo "board: done"
  poweroff -f
fi
# The exclusive mark, not the file mode, must be what keeps the second user out.
chmod 0666 "$port"

run_step() {
  cd /work || return
  start=$(uptime_now)
  pmx-host run --port "$port" --settings "$settings" --plugin "$plugin" --rounds "$rounds" --interval 0 \
    --events "$out/events.jsonl" --history "$out/history.db" >"$out/run.log" 2>&1 &
  run_pid=$!
  # Once the first event is written the port is open and held.
  i=0
  while [ ! -s "$out/events.jsonl" ] && [ $i -lt 300 ] && kill -0 $run_pid 2>/dev/null; do
    sleep 0.1
    i=$((i + 1))
  done
  held_line=$(stty_line)
  stty -F "$port" -a >"$out/stty.txt" 2>/dev/null
  grep -o '/[^ ]*\.so[^ ]*' /proc/$run_pid/maps 2>/dev/null | sort -u >"$out/run-maps.txt"
  as_meter "/opt/pmx/bin/pmx-host read --port $port --settings $settings --register 4300" >"$out/busy.log" 2>&1
  busy_status=$?
  wait $run_pid
  run_status=$?
  took=$(seconds_since "$start")
  if [ $run_status -ne 0 ]; then
    verdict run "FAIL, pmx-host run exited with $run_status: $(tail -n 3 $out/run.log | tr '\n' ' ')"
  elif [ "$held_line" != "$meter_line" ]; then
    verdict run "FAIL, the port read back $held_line while the meter's line is $meter_line (in $took s)"
  else
    verdict run "ok, $rounds rounds at $held_line, $(wc -l <"$out/events.jsonl") events, in $took s"
  fi
  verdict port-settings "stty -a -F $port while run held it: $(head -n 1 $out/stty.txt | tr -s ' '); $(grep -o -- '-\?parenb -\?parodd[^;]*cs[5-8]' $out/stty.txt | head -n 1) $(grep -o -- '-\?cstopb' $out/stty.txt)"
  if [ "$held_line" = "$meter_line" ]; then
    verdict port-read-back "ok, $held_line as pmx-host set it and the UART driver kept it (pmx-host refuses a port that reads back otherwise)"
  else
    verdict port-read-back "FAIL, read back $held_line, meter at $meter_line"
  fi
  if [ $busy_status -ne 0 ] && grep -qi busy "$out/busy.log"; then
    verdict exclusive-busy "ok, user meter refused while run held the port: $(head -n 1 $out/busy.log)"
  else
    verdict exclusive-busy "FAIL, user meter's open while run held the port: status $busy_status, $(head -n 1 $out/busy.log)"
  fi
  if as_meter "/opt/pmx/bin/pmx-host read --port $port --settings $settings --register 4300" >"$out/after.log" 2>&1; then
    verdict exclusive-after "ok, user meter reads the port once run ended"
  else
    verdict exclusive-after "FAIL, user meter cannot open the port after run: $(head -n 1 $out/after.log)"
  fi
}

registers_step() {
  # The PCI 16550 on this kernel has no RS-485 mode: --rs485 is one refusal,
  # exit 2, and the port is left as it was for the write and read after it.
  pmx-host read --port "$port" --settings "$settings" --register 4300 --rs485 rts-on-send >"$out/rs485.log" 2>&1
  rs485_status=$?
  if [ $rs485_status -eq 2 ] && [ "$(wc -l <"$out/rs485.log")" -eq 1 ] &&
    grep -q "^pmx-host: $port has no kernel RS-485 mode (TIOC[GS]RS485: " "$out/rs485.log"; then
    verdict rs485-refused "ok, exit 2: $(cat $out/rs485.log)"
  else
    verdict rs485-refused "FAIL, exit $rs485_status: $(tr '\n' ' ' <$out/rs485.log | cut -c1-300)"
  fi
  if pmx-host write --port "$port" --settings "$settings" --register 4301 --value 4321 --yes >"$out/write.log" 2>&1 &&
    pmx-host read --port "$port" --settings "$settings" --register 4301 >"$out/read.log" 2>&1 &&
    grep -qw 4321 "$out/read.log"; then
    verdict write-read "ok, register 4301 written 4321 and read back: $(tr '\n' ' ' <$out/read.log)"
  else
    verdict write-read "FAIL: $(cat $out/write.log $out/read.log 2>/dev/null | tr '\n' ' ')"
  fi
  # A pseudo-terminal on the far side keeps no parity, so the meter cannot
  # tell the framings apart: only even parity is offered, both speeds. Exit
  # status 1 means no meter of this model, which the verdict reads from the list.
  pmx-host scan --port "$port" --bauds 9600 19200 --parities even --addresses 1-3 --json >"$out/scan.json" 2>"$out/scan.log"
  scan_status=$?
  if [ $scan_status -le 1 ] && grep -q '"baud_rate" : 9600' "$out/scan.json" &&
    grep -q '"parity" : "even"' "$out/scan.json" && grep -q '"slave_address" : 1' "$out/scan.json" &&
    ! grep -q '"baud_rate" : 19200' "$out/scan.json"; then
    verdict scan "ok, the meter answers at 9600 8E1 address 1 and not at 19200 (exit $scan_status): $(tr -d '\n ' <$out/scan.json | cut -c1-200)"
  else
    verdict scan "FAIL, exit $scan_status: $(cat $out/scan.json $out/scan.log | tr '\n' ' ' | cut -c1-300)"
  fi
}

loader_step() {
  loader=$(ls /lib/ld-linux-aarch64.so.1)
  if "$loader" --list "$plugin" >"$out/loader.txt" 2>&1 && ! grep -q 'not found' "$out/loader.txt"; then
    verdict loader "ok, $loader resolved the plug-in's libraries: $(awk '{ printf "%s ", $3 == "" ? $1 : $3 }' $out/loader.txt)"
  else
    verdict loader "FAIL: $(tr '\n' ' ' <$out/loader.txt)"
  fi
  if [ -s "$out/run-maps.txt" ]; then
    verdict loaded "run's process mapped: $(tr '\n' ' ' <$out/run-maps.txt)"
  fi
  if pmx-host inspect "$plugin" --against / >"$out/against.txt" 2>&1; then
    verdict inspect "ok, pmx-host inspect --against /: the guest provides what the plug-in needs"
  else
    verdict inspect "FAIL: $(tr '\n' ' ' <$out/against.txt)"
  fi
}

# The bench host's program tests, as the unprivileged user: they make their
# own pseudo-terminals, start pmx-host and the simulator, and talk TCP on the
# loopback. The guest stops them at its limit so that their log still comes
# out; their lines also go to the console, to follow a long run as it goes.
suite_step() {
  mkdir -p /dev/pts
  mount -t devpts -o mode=0620,ptmxmode=0666 devpts /dev/pts
  ip link set lo up
  chown -R meter:meter /build "$out"
  program=$(cat /work/suite/program)
  start=$(uptime_now)
  {
    as_meter "cd /tmp && TMPDIR=/tmp timeout -s KILL $(cat /work/suite/limit) $program \
      --gtest_filter='$(cat /work/suite/filter)' --gtest_output=xml:$out/suite.xml" 2>&1
    echo $? >/tmp/suite-status
  } | tee "$out/suite.log"
  status=$(cat /tmp/suite-status)
  took=$(seconds_since "$start")
  if [ $status -eq 0 ]; then
    verdict suite-run "ok, the program tests passed in $took s"
  else
    verdict suite-run "FAIL, the program tests exited with $status after $took s"
  fi
}

if [ "$steps" = suite ]; then
  suite_step
else
  run_step
fi
if [ "$steps" = all ]; then
  registers_step
  loader_step
fi

echo "board: out-begin"
tar -czf - -C "$out" . | uuencode -m outputs.tar.gz
echo "board: out-end"
echo "board: done"
sync
poweroff -f
