# Sourced by the end-to-end scripts that run the programs over real data, also in a sanitizer build:
# the sanitizers' options (leaks reported, stack traces), the pattern of a sanitizer report in a
# program's stderr, a scratch folder $work removed at exit, and skip MESSAGE (exit 77).
skip() {
    echo "SKIP: $1"
    exit 77
}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
report='AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:|SUMMARY: '
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
