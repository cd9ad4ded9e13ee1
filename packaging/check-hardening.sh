#!/usr/bin/env bash
# Checks that a charweld binary is hardened as cmake/hardening.cmake makes it, from what
# readelf reads in the file itself, stripped or not: a static PIE (an ELF of the type DYN with
# the PIE flag, no program interpreter and no shared library needed), full RELRO (a GNU_RELRO
# segment and every relocation made at the start), a stack that is not executable, and the
# stack protector and stack-clash protection in the options each object of its own was compiled
# with (.GCC.command.line). _FORTIFY_SOURCE leaves no mark in the file where every call it
# checks is proven safe when compiled (as every such call of charweld now is): given the
# unstripped binary the file was made from, the compile commands of its build
# (compile_commands.json beside it) must define _FORTIFY_SOURCE=3, last, for every source of
# the program.
#
#   check-hardening.sh BINARY [UNSTRIPPED]
set -euo pipefail
binary=$1
unstripped=${2:-}

problems=()
header=$(readelf -hW "$binary")
segments=$(readelf -lW "$binary")
dynamic=$(readelf -dW "$binary")
switches=$(readelf -p .GCC.command.line "$binary" 2>/dev/null || true)

grep -q 'Type: *DYN (Position-Independent Executable file)' <<<"$header" || problems+=("not a PIE: $(grep 'Type:' <<<"$header")")
grep -q 'INTERP' <<<"$segments" && problems+=("not static: it names a program interpreter")
grep -q '(NEEDED)' <<<"$dynamic" && problems+=("not static: it needs $(grep '(NEEDED)' <<<"$dynamic" | tr -s ' ' | cut -d' ' -f6- | tr '\n' ' ')")
grep -q 'GNU_RELRO' <<<"$segments" || problems+=("no RELRO segment")
grep -qE 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || problems+=("no BIND_NOW: the relocations are not all made at the start")
grep -qE 'FLAGS_1.*PIE' <<<"$dynamic" || problems+=("no PIE flag in the dynamic section")
stack=$(grep 'GNU_STACK' <<<"$segments" || true)
{ [ -n "$stack" ] && ! grep -q 'RWE' <<<"$stack"; } || problems+=("the stack may be executable: ${stack:-no GNU_STACK segment}")
for option in -fstack-protector-strong -fstack-clash-protection; do
  grep -qe "$option" <<<"$switches" || problems+=("not compiled with $option")
done
if [ -n "$unstripped" ]; then
  commands=$(dirname "$unstripped")/compile_commands.json
  if [ ! -f "$commands" ]; then
    problems+=("no $commands to read _FORTIFY_SOURCE from")
  else
    unfortified=$(python3 - "$commands" <<'EOF'
import json, re, shlex, sys
entries = json.load(open(sys.argv[1]))
# The program's sources are those beside its main.cpp; the tests' own are not hardened.
mains = [e["file"] for e in entries if e["file"].endswith("/src/main.cpp")]
sources = mains[0][: -len("main.cpp")] if mains else None
if sources is None:
    print("(no src/main.cpp among them)")
for entry in entries if sources else []:
    if not entry["file"].startswith(sources):
        continue
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    levels = [w for w in words if re.match(r"-[DU]_FORTIFY_SOURCE", w)]
    if not levels or levels[-1] != "-D_FORTIFY_SOURCE=3":
        print(entry["file"])
EOF
)
    [ -z "$unfortified" ] || problems+=("not compiled with _FORTIFY_SOURCE=3: $(tr '\n' ' ' <<<"$unfortified")")
  fi
fi

machine=$(grep 'Machine:' <<<"$header" | sed 's/.*Machine: *//')
if [ "${#problems[@]}" -gt 0 ]; then
  printf '%s (%s):\n' "$binary" "$machine"
  printf '  %s\n' "${problems[@]}"
  exit 1
fi
echo "$binary ($machine): static PIE, full RELRO, stack protector, stack-clash protection${unstripped:+, fortified}"
