#!/usr/bin/env bash
# The official OpenAI and Anthropic SDKs and the Claude Code CLI, pinned in
# this folder's lockfile, against the protected gateway that
# start_authenticated_local_gateway starts through build/tolmak-invoke, in
# front of the stand-in runtime. Loopback only; the CLI's telemetry and
# other traffic are switched off.
set -u
invoke=$1
src=$2
fake=$3
node_dir=$4  # holds the pinned node
modules=$5   # the installed node_modules of tests/sdk-e2e

if [ ! -x "$node_dir/node" ] || [ ! -d "$modules/openai" ]; then
  echo "the pinned Node or this suite's packages are not installed (scripts/test.sh installs them)"
  [ -z "${CI:-}" ] && exit 77
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN OPENAI_API_KEY
export PATH=$node_dir:$src/tests/shell/fake-nvidia-smi:/usr/sbin:/usr/bin:/sbin:/bin
export TOLMAK_FAKE_NVIDIA_SMI_GPUS=$src/tests/shell/fixtures/nvidia-smi/gpus-24gib.txt
export WORK=$work INVOKE=$invoke FAKE=$fake SESSION=$src/tests/tools/gateway_session.sh SUITE=$src/tests/sdk-e2e MODULES=$modules
# Nothing but loopback, whatever the machine's proxy settings.
export NO_PROXY='*' no_proxy='*'
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

dbus-run-session -- bash -s <<'DRIVER'
set -u
. "$SESSION"
start_keyring || exit 77
start_invoke
start_fake '{"usage":{"prompt_tokens":21,"completion_tokens":9}}' || { echo "FAIL the stand-in runtime did not start"; exit 1; }
secret=$(take_secret sdk)
started=$(ask start_authenticated_local_gateway)
case "$started" in ok*) ;; *) echo "FAIL the gateway did not start: $started"; exit 1 ;; esac

# The suites import their packages from the installed node_modules.
ln -s "$MODULES" "$WORK/node_modules"
cp "$SUITE"/*.test.mjs "$WORK/"
status=0
GATEWAY_URL=http://127.0.0.1:18082 GATEWAY_KEY=$secret node --test "$WORK"/openai.test.mjs "$WORK"/anthropic.test.mjs || status=1

# The Claude Code CLI, non-interactive, through the Messages route.
mkdir -p "$WORK/project"
answer=$(cd "$WORK/project" && ANTHROPIC_BASE_URL=http://127.0.0.1:18082 ANTHROPIC_API_KEY=$secret \
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 DISABLE_ERROR_REPORTING=1 \
  DISABLE_BUG_COMMAND=1 CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY=1 \
  timeout 120 "$MODULES/@anthropic-ai/claude-code-linux-x64/claude" -p "Say hello" --model tolmak3.8-27b \
  --output-format json </dev/null 2>"$WORK/claude.err")
if python3 -c 'import json,sys; r=json.loads(sys.argv[1]); sys.exit(0 if r.get("is_error") is False and "Hello from the local runtime." in r.get("result","") else 1)' "$answer"; then
  echo "ok - Claude Code CLI answered through the gateway"
else
  echo "FAIL Claude Code CLI: $answer"; cat "$WORK/claude.err"; status=1
fi
exit $status
DRIVER
status=$?
if [ "$status" -eq 77 ] && [ -z "${CI:-}" ]; then echo "SKIP: no Secret Service could be started"; exit 77; fi
exit "$status"
