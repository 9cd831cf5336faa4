#!/usr/bin/env bash
# The vector loops of the update are built with instruction-set flags the
# rest of the library is not built with. A weak symbol in one of their
# objects (an inline function or a template instantiation with external
# linkage that the compiler did not inline away) is one the linker may take
# for every object that uses the same name: AVX-512 code in the AVX2 loop or
# in the portable code, a fault on a processor without it. So each of those
# objects defines its entry function and nothing else that is global.
#   bgsub_kernel_symbols.sh <nm> <the library's objects, ';'-separated>
set -euo pipefail
nm=${1:?usage: bgsub_kernel_symbols.sh <nm> <objects>}
IFS=';' read -r -a objects <<<"${2:?usage: bgsub_kernel_symbols.sh <nm> <objects>}"
checked=0
for object in "${objects[@]}"; do
  case "$object" in
    *update_kernel_avx512.cc.o) entry=updateRunAvx512 ;;
    *update_kernel_avx2.cc.o) entry=updateRunAvx2 ;;
    *) continue ;;
  esac
  checked=$((checked + 1))
  globals=$("$nm" -C --defined-only --extern-only "$object")
  echo "$object:"
  echo "$globals"
  # One line: address, type T (global code), the entry function.
  if [ "$(grep -c . <<<"$globals")" -ne 1 ] || ! grep -Eq "^[0-9a-f]+ T ${entry}\(" <<<"$globals"; then
    echo "FAIL: $object defines global symbols besides ${entry} (or not it as code)" >&2
    exit 1
  fi
done
if [ "$checked" -eq 0 ]; then
  echo "FAIL: no vector loop object among the library's objects" >&2
  exit 1
fi
echo "$checked vector loop objects define only their entry function"
