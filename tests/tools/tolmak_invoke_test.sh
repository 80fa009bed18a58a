#!/usr/bin/env bash
# Drives build/tolmak-invoke the way the interface drives the dispatcher: once
# on this machine as it is (no NVIDIA GPU here or in CI), once with the fake
# nvidia-smi reporting a 24 GiB card first on PATH.
set -u
invoke=$1
src=$2
fails=0
passes=0

check() {  # check <name> <actual> <expected-substring>
  if [[ "$2" == *"$3"* ]]; then
    passes=$((passes + 1))
  else
    echo "FAIL $1: expected to contain: $3"
    echo "     got: $2"
    fails=$((fails + 1))
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run HOME=$work/home
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# Without any nvidia-smi: incompatible, the guards refuse, the rest answers.
out=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin "$invoke" <<'EOS'
machine_compatibility
application_metadata {"ignored":true}
detect_hardware
get_local_configuration
setup_retry
setup_status
setup_pause
nonexistent_command
sleep 5
sleep soon
EOS
)
mapfile -t lines <<<"$out"
check incompatible "${lines[0]}" 'ok {"state":"incompatible"}'
check metadata "${lines[1]}" 'ok {"productName":"朔禾本地模型中台","identifier":"com.local.tolmak.gateway","defaultHost":"127.0.0.1","defaultPort":18081,"dataDirectoryName":"TolmakLocalGateway"}'
check probe "${lines[2]}" 'ok {"operatingSystem":'
check guard-config "${lines[3]}" 'err 您的电脑无法运行该软件'
check guard-retry "${lines[4]}" 'err 您的电脑无法运行该软件'
check status "${lines[5]}" 'ok {"stage":"idle"'
check pause "${lines[6]}" '"message":"等待准备本地模型"'
check unknown "${lines[7]}" 'err Command nonexistent_command not found'
check bad-sleep "${lines[8]}" 'err tolmak-invoke: sleep needs a number of milliseconds'
if [[ "${lines[2]}" == *nvidia-smi* ]]; then echo "FAIL probe: nvidia-smi record without nvidia-smi"; fails=$((fails + 1)); fi

# With the fake 24 GiB card: compatible, and the card is in the report.
out=$(PATH=$src/tests/shell/fake-nvidia-smi:/usr/sbin:/usr/bin:/sbin:/bin \
      TOLMAK_FAKE_NVIDIA_SMI_GPUS=$src/tests/shell/fixtures/nvidia-smi/gpus-24gib.txt "$invoke" <<'EOS'
machine_compatibility
detect_hardware
EOS
)
mapfile -t lines <<<"$out"
check compatible "${lines[0]}" 'ok {"state":"compatible"}'
check card "${lines[1]}" '"name":"NVIDIA GeForce RTX 4090","driverVersion":"550.54.14","dedicatedVramBytes":25757220864'
check card-source "${lines[1]}" '"source":"nvidia-smi"'

# Started with a soft descriptor limit of 256, the program raises its own to
# the hard limit, and its children (here nvidia-smi, which reports both
# limits) still start with 256.
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -gt 256 ]; then
  mkdir -p "$work/limits-path"
  cat >"$work/limits-path/nvidia-smi" <<EOS
#!/bin/sh
{ ulimit -n; sed -n 's/^Max open files  *\([0-9][0-9]*\).*/\1/p' /proc/\$PPID/limits; } >>"$work/limits"
exec "$src/tests/shell/fake-nvidia-smi/nvidia-smi" "\$@"
EOS
  chmod +x "$work/limits-path/nvidia-smi"
  (ulimit -Sn 256 && PATH=$work/limits-path:/usr/sbin:/usr/bin:/sbin:/bin exec "$invoke" </dev/null)
  mapfile -t limits <"$work/limits"
  check child-limit "[${limits[0]:-}]" "[256]"
  check own-limit "[${limits[1]:-}]" "[$hard]"
else
  echo "SKIP descriptor limits: the hard limit ($hard) leaves nothing to raise"
fi

echo "tolmak-invoke: $passes passed, $fails failed"
[ "$fails" -eq 0 ]
