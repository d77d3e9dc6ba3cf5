#!/bin/sh
# Runs a browser (qvwebshell.py, qutebrowser) with one plug-in: a link to
# it in FOLDER, which becomes MOZ_PLUGIN_PATH; with FOLDER "-" nothing is
# linked and MOZ_PLUGIN_PATH is unset, so the browser finds the plug-in
# only where browsers look (~/.mozilla/plugins: an installed one). A
# plug-in built with AddressSanitizer (it needs libasan) gets the
# sanitizer's runtime preloaded into the browser, which is not built with
# it: leak detection off (the browser's own blocks are not the
# plug-in's), the link-order check off (the preload list starts with SHIM,
# libqvnodeepbind.so, which drops the RTLD_DEEPBIND the sanitizer
# refuses). A plug-in built without the sanitizer runs in the browser as
# it is.
#
#   qvbrowserenv.sh PLUGIN SHIM FOLDER COMMAND...
set -eu
plugin=$1 shim=$2 folder=$3
shift 3
if [ "$folder" = - ]; then
    unset MOZ_PLUGIN_PATH
else
    mkdir -p "$folder"
    ln -sf "$(readlink -f "$plugin")" "$folder/$(basename "$plugin")"
    export MOZ_PLUGIN_PATH="$folder"
fi
asan=$(ldd "$plugin" 2>/dev/null | awk '/libasan\.so/ { print $3; exit }')
if [ -n "$asan" ]; then
    if [ ! -f "$shim" ]; then
        echo "qvbrowserenv: $plugin needs the sanitizer, and $shim is missing" >&2
        exit 2
    fi
    export LD_PRELOAD="$shim $asan"
    export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:alloc_dealloc_mismatch=0:new_delete_type_mismatch=0:detect_odr_violation=0:abort_on_error=1"
fi
exec "$@"
