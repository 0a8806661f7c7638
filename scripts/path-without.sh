#!/usr/bin/env bash
# path-without.sh DIR PATTERN...: fills DIR with links to every command on PATH
# except those whose names match a PATTERN (shell globs) and prints DIR, for use as
# PATH: a machine that lacks those tools, as far as programs that look them up on
# PATH can tell.
set -euo pipefail
dir=$1
shift
rm -rf "$dir" && mkdir -p "$dir"
excluded() {
    local pattern
    for pattern in "$@"; do
        # shellcheck disable=SC2254  # the patterns are globs
        case $name in $pattern) return 0 ;; esac
    done
    return 1
}
IFS=: read -r -a entries <<< "$PATH"
for entry in "${entries[@]}"; do
    [ -d "$entry" ] || continue
    for command in "$entry"/*; do
        name=${command##*/}
        if [ -x "$command" ] && [ ! -d "$command" ] && [ ! -e "$dir/$name" ] && ! excluded "$@"; then
            ln -s "$command" "$dir/$name"
        fi
    done
done
for pattern in "$@"; do
    if compgen -G "$dir/$pattern" > /dev/null; then
        echo "path-without.sh: $pattern is still reachable in $dir" >&2
        exit 1
    fi
done
echo "$dir"
