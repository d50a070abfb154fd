#!/usr/bin/env bash
# Many machines for real: the `parallel --sshlogin` recipe of docs/recipes.md, word for word apart from the
# host names and ssh's port and key options, run through an OpenSSH server of its own on
# 127.0.0.1 over four clips. Four checked files must come back, four JSON results be written and
# nothing be left in the remote scratch directories; and when a file does not come back, the
# recipe must fail saying which.
#
# Usage: ssh_scale_out_test.sh CLI_DIR RECIPES_MD
set -euo pipefail
cli_dir=$1
readme=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

tmp=$(mktemp -d -t vc-ssh.XXXXXXXXXX)
sshd_pid=
finish() {
    [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap finish EXIT

# The recipe: the fenced block of the recipes page that holds "--sshlogin".
recipe=$(awk '/^```/ { if (block ~ /--sshlogin/) { print block; exit } block = ""; inside = !inside; next }
              inside { block = block $0 "\n" }' "$readme")
[ -n "$recipe" ] || fail "no --sshlogin recipe in $readme"
case "$recipe" in
*"2/host1,2/host2"*) ;;
*) fail "the recipe no longer names 2/host1,2/host2: $recipe" ;;
esac

sshd=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$sshd" ] || fail "no sshd (Debian package openssh-server; scripts/install-deps installs it)"
command -v rsync >/dev/null || fail "no rsync (scripts/install-deps installs it)"

ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/user_key"
cp "$tmp/user_key.pub" "$tmp/authorized_keys"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The remote side runs the freshly built program: sshd puts the build first on its PATH.
cat > "$tmp/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $tmp/host_key
AuthorizedKeysFile $tmp/authorized_keys
PidFile $tmp/sshd.pid
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
SetEnv PATH=$cli_dir:/usr/local/bin:/usr/bin:/bin
EOF
# sshd started by root wants its privilege separation directory, which the service makes at boot.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
    mkdir -p -m 0755 /run/sshd
fi
"$sshd" -f "$tmp/sshd_config" -E "$tmp/sshd.log"
for _ in $(seq 100); do
    [ -s "$tmp/sshd.pid" ] && break
    sleep 0.1
done
sshd_pid=$(cat "$tmp/sshd.pid" 2>/dev/null) || fail "sshd did not start: $(cat "$tmp/sshd.log")"

ssh_command="ssh -p $port -i $tmp/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
$ssh_command 127.0.0.1 true || fail "no login through the test's sshd: $(cat "$tmp/sshd.log")"

# parallel's scratch directories ("--workdir ...") lie under the remote user's home, which other
# runs may share; the clips' names carry this run's own tag, so what it left there can be told.
remote_home=$(getent passwd "$(id -un)" | cut -d: -f6)
scratch="$remote_home/.parallel/tmp"
tag=${tmp##*.}
names="${tag}_one ${tag}_two ${tag}_three ${tag}_four"

mkdir -p "$tmp/here/videos" "$tmp/home"
for name in $names; do
    ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=10:duration=0.5 \
        -f lavfi -i sine=duration=0.5 -c:v libx264 -c:a aac -shortest "$tmp/here/videos/$name.mp4"
done

# Two "machines" that are both this one, on the test's port, with the test's key.
run_recipe() {
    local text=${1//2\/host1,2\/host2/2\/127.0.0.1,2\/localhost}
    text=${text//parallel --sshlogin/parallel --ssh \"\$VC_TEST_SSH\" --sshlogin}
    (cd "$tmp/here" && HOME="$tmp/home" VC_TEST_SSH="$ssh_command" bash -c "set -o pipefail; $text")
}

run_recipe "$recipe" 2> "$tmp/recipe.err" || fail "the recipe failed: $(cat "$tmp/recipe.err")"

lines=$(wc -l < "$tmp/here/results.jsonl")
[ "$lines" -eq 4 ] || fail "$lines JSON results instead of 4: $(cat "$tmp/here/results.jsonl")"
ok=$(grep -c '"ok":true' "$tmp/here/results.jsonl" || true)
[ "$ok" -eq 4 ] || fail "not every result is ok: $(cat "$tmp/here/results.jsonl")"
for name in $names; do
    out="$tmp/here/videos/recoded_${name}_DR_compatible.mov"
    [ -s "$out" ] || fail "$out did not come back; here: $(ls "$tmp/here/videos")"
    codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile \
        -of csv=p=0 "$out")
    [ "$codec" = "dnxhd,DNXHR SQ" ] || fail "$out holds '$codec'"
    grep -q "\"summary\":\"Checked: DNxHR SQ 320×240" "$tmp/here/results.jsonl" \
        || fail "no checked summary in the results"
done
left=$(find "$scratch" -name "*$tag*" 2>/dev/null || true)
[ -z "$left" ] || fail "left in the remote scratch directory: $left"

# A file that did not come back: the recipe's last command names it and fails.
rm "$tmp/here/videos/recoded_${tag}_three_DR_compatible.mov"
check=$(printf '%s\n' "$recipe" | grep -v -e '--sshlogin' -e '^ ' | grep '^parallel') \
    || fail "the recipe has no check of what came back"
if run_recipe "$check" 2> "$tmp/check.err"; then
    fail "the check passed with a file missing"
fi
grep -q "videos/${tag}_three.mp4: nothing came back" "$tmp/check.err" \
    || fail "the check did not name the missing file: $(cat "$tmp/check.err")"
echo "four clips converted over ssh and returned; a missing one is reported"
