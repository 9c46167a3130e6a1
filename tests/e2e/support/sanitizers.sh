# Sourced by the end-to-end scripts that run the programs over real data, also in a sanitizer build:
# the helpers of common.sh, the sanitizers' options (leaks reported, stack traces) and the pattern of a
# sanitizer report in a program's stderr.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
report='AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:|SUMMARY: '
