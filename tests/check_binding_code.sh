#!/usr/bin/env bash
# Checks that arraySum's binding code touches nothing the loader may not have relocated when it
# runs it. Usage: check_binding_code.sh OBJECT CXX, where OBJECT is a compiled main.cpp and CXX
# links it. The binding code is each resolver (resolveArraySum, and resolveArraySumKernel for
# arraySumKernel) and every function it calls directly, transitively. The loader may call it before any other relocation of its object is applied (when
# an object that refers to arraySum without depending on this one is relocated first), before
# thread-local storage is set up, and while other slots are still unbound: so it must make no call
# through the PLT, read no GOT slot, read no data that any dynamic relocation writes (a relative one
# included: a table of the kernels' addresses would still hold their link-time offsets), and touch
# no thread-local storage (%fs), which also rules out a stack canary, profile counters and
# sanitizer instrumentation.
#  - In OBJECT, every relocation in that code is PC-relative (PC32 or PLT32) to a symbol that is
#    local or hidden and defined in OBJECT, so that the linker resolves it without the loader.
#  - In OBJECT linked as a shared object, no call in that code goes to a PLT stub, and no
#    RIP-relative operand addresses a symbol that holds the slot of any dynamic relocation.
# Exits 77, which ctest counts as a skip, where binutils are missing, except where CI is set.
set -uo pipefail
object=$1
cxx=$2
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
for tool in objdump readelf nm; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool (binutils) is needed to inspect the binding code"
    [[ -n ${CI:-} ]] && exit 1
    exit 77
  fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
resolvers=(resolveArraySum resolveArraySumKernel)

# The functions reached from $resolver, given a listing whose instruction lines carry the
# function name in the first tab-separated field and the callee in the second ("" if none).
reached() {
  local listing=$1 todo=("$resolver") seen=" " fn callee
  while ((${#todo[@]} > 0)); do
    fn=${todo[0]}
    todo=("${todo[@]:1}")
    [[ $seen == *" $fn "* ]] && continue
    seen+="$fn "
    while read -r callee; do
      [[ -n $callee ]] && todo+=("$callee")
    done < <(awk -F'\t' -v fn="$fn" '$1 == fn && $2 != "" { print $2 }' <<<"$listing")
  done
  echo "$seen"
}

# --- the object: "function<TAB>callee<TAB>relocation type<TAB>symbol<TAB>instruction"
listing=$(objdump -dr -w --no-show-raw-insn "$object" | awk -F'\t' '
  /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
  /^ *[0-9a-f]+:\t/ { insn = $2; type = ""; sym = ""
    for (i = 3; i <= NF; ++i) if ($i ~ /R_X86_64_/) { n = split($i, r, " "); type = r[n]; sym = $(i + 1) }
    if (type == "" && NF >= 3) { n = split($3, r, " "); if (r[n] ~ /^R_X86_64_/) { type = r[n]; sym = $4 } }
    sub(/[-+]0x[0-9a-f]+$/, "", sym)
    callee = (insn ~ /^call/ && type != "") ? sym : ""
    print fn "\t" callee "\t" type "\t" sym "\t" insn }')
for resolver in "${resolvers[@]}"; do
  grep -q "^$resolver	" <<<"$listing" || fail "$object has no $resolver"
done
# Symbols the linker resolves inside the object: local ones and hidden ones defined there.
bound_here=$(readelf -sW "$object" | awk '$7 != "UND" && ($5 == "LOCAL" || $6 == "HIDDEN") { print $8 }')
sections=$(readelf -SW "$object" | awk -F'] ' 'NF > 1 { split($2, f, " "); print f[1] }')
for resolver in "${resolvers[@]}"; do
  for fn in $(reached "$listing"); do
    while IFS=$'\t' read -r type sym insn; do
      if [[ $type != R_X86_64_PC32 && $type != R_X86_64_PLT32 ]]; then
        fail "$fn, reached from $resolver: a $type relocation against $sym ($insn)"
      elif ! grep -qxF -- "$sym" <<<"$bound_here"$'\n'"$sections"; then
        fail "$fn, reached from $resolver: $sym is not local or hidden in the object ($insn)"
      fi
    done < <(awk -F'\t' -v fn="$fn" '$1 == fn && $3 != "" { print $3 "\t" $4 "\t" $5 }' <<<"$listing")
    if awk -F'\t' -v fn="$fn" '$1 == fn && $5 ~ /%[fg]s:/ { found = 1 } END { exit !found }' <<<"$listing"; then
      fail "$fn, reached from $resolver, touches thread-local storage"
    fi
  done
done

# --- the object linked as a shared object: "function<TAB>callee<TAB>RIP-relative target<TAB>instruction"
library=$scratch/binding.so
if ! "$cxx" -shared -Wl,-z,now -o "$library" "$object" 2>"$scratch/link"; then
  fail "cannot link $object as a shared object: $(cat "$scratch/link")"
else
  listing=$(objdump -d -w --no-show-raw-insn "$library" | awk -F'\t' '
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
    /^ *[0-9a-f]+:\t/ { insn = $2; callee = ""; target = ""
      if (insn ~ /^call +[0-9a-f]+ </) { callee = insn; sub(/^[^<]*</, "", callee); sub(/>.*$/, "", callee) }
      if (insn ~ /\(%rip\)/ && insn ~ /# [0-9a-f]+/) { target = insn; sub(/^.*# /, "", target); sub(/ .*$/, "", target) }
      print fn "\t" callee "\t" target "\t" insn }')
  symbols=$(nm -S --defined-only "$library" | awk 'NF == 4 { print $1, $2, $4 }')
  slots=$(readelf -rW "$library" | awk '$1 ~ /^[0-9a-f]+$/ && $3 ~ /^R_X86_64_/ { print $1 }')
  for resolver in "${resolvers[@]}"; do
    for fn in $(reached "$listing"); do
      [[ $fn == *@plt ]] && fail "$resolver reaches $fn, a call through the PLT"
      while IFS=$'\t' read -r target insn; do
        address=$((16#$target))
        start=$address end=$((address + 1))
        while read -r value size name; do
          if ((16#$value <= address && address < 16#$value + 16#$size)); then
            start=$((16#$value)) end=$((16#$value + 16#$size))
            break
          fi
        done <<<"$symbols"
        for slot in $slots; do
          if ((start <= 16#$slot && 16#$slot < end)); then
            fail "$fn, reached from $resolver, addresses data the loader relocates ($insn)"
            break
          fi
        done
      done < <(awk -F'\t' -v fn="$fn" '$1 == fn && $3 != "" { print $3 "\t" $4 }' <<<"$listing")
      if awk -F'\t' -v fn="$fn" '$1 == fn && $4 ~ /%[fg]s:/ { found = 1 } END { exit !found }' <<<"$listing"; then
        fail "$fn in the shared object, reached from $resolver, touches thread-local storage"
      fi
    done
  done
fi

if ((failures > 0)); then
  exit 1
fi
echo "the binding code of $object touches nothing the loader may not have relocated yet"
