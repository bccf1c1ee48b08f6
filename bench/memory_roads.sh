#!/usr/bin/env bash
# Peak RSS and wall time of every road that reads a whole archive, with cp
# and readpst of the same file in the same run:
#   bench/memory_roads.sh ARCHIVE WORK_DIR [ROAD...]
# Roads: fast deep open import deep-import pst mbox zeroed cut (default: all but
# the two damaged ones, which change a copy and need room for it).
#   fast, deep    recover_pst ARCHIVE out.pst [--deep] (the recovery engine)
#   import        --exec list-folders with IsCorrupt (the front end's import)
#   deep-import   the same with ScanMode deep
#   open          --exec list-folders alone (opening for browsing; with
#                 `make_corpus ... --one-folder`, one very large folder)
#   pst, mbox     --exec export-pst to PST and to MBOX
#   zeroed        deep recovery of a copy with every B-tree page zeroed
#   cut           deep recovery of a copy cut at 70%
# Every output is written under WORK_DIR and removed after its road; set
# QX_KEEP=1 to keep them, QX_BUILD for another build folder,
# QX_REPEAT=N to run each road N times (rows per run), QX_DAMAGE_IN_PLACE=1
# to damage ARCHIVE itself (a generated archive too large to copy; make it
# again afterwards), QX_PUNCH_OUTPUT=1 to free the disk space of the
# recovery roads' output while it is written (bench/punch_output.py; an
# 8 GB archive's recovery needs as much again). The mbox road prints
# its ratios to cp and to `readpst -j 0` of the archive (QX_NO_PEERS=1: the
# export alone).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${QX_BUILD:-$here/../build/release}"
archive="$(realpath "$1")"
work="$2"
shift 2
roads=("$@")
[ ${#roads[@]} -eq 0 ] && roads=(fast deep import pst mbox)
repeat="${QX_REPEAT:-1}"
mkdir -p "$work"
export TMPDIR="$work" LOCALAPPDATA="$work/appdata"
app="$build/src/qx-vantrel"
recover="$build/bench/recover_pst"

# Runs a command under GNU time; prints "wall user sys rss_kib".
measure() {
  local t="$work/.time"
  /usr/bin/time -o "$t" -f "%e %U %S %M" "$@" >"$work/.out" 2>"$work/.err" || {
    echo "failed: $*" >&2
    tail -5 "$work/.err" >&2
    return 1
  }
  cat "$t"
}

row() {  # road wall user sys rss_kib note
  printf '%-12s %7.2f s  user %7.2f  sys %6.2f  rss %6.1f MiB  %s\n' "$1" "$2" "$3" "$4" "$(echo "$5 / 1024" | bc -l)" "$6"
}

items_of() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d.get("items", d.get("error")))' "$work/.out" 2>/dev/null || echo "?"; }

puncher=""  # the hole puncher of QX_PUNCH_OUTPUT, while one runs
trap '[ -z "$puncher" ] || kill "$puncher" 2>/dev/null' EXIT

run_recovery() {  # road source [--deep]
  local road="$1" src="$2"
  shift 2
  if [ -n "${QX_PUNCH_OUTPUT:-}" ]; then
    python3 "$here/punch_output.py" "$work/out" &
    puncher=$!
  fi
  read -r w u s m < <(measure "$recover" "$src" "$work/out/recovered.pst" "$@")
  [ -z "$puncher" ] || kill "$puncher"
  puncher=""
  row "$road" "$w" "$u" "$s" "$m" "items $(items_of)"
  [ -n "${QX_KEEP:-}" ] || rm -rf "$work/out"
}

run_exec() {  # road json
  local road="$1" json="$2"
  read -r w u s m < <(measure "$app" --exec "$json")
  local size
  size=$(du -sb "$work/out" 2>/dev/null | cut -f1 || echo 0)
  row "$road" "$w" "$u" "$s" "$m" "output ${size:-0} bytes"
  last_wall="$w"
  [ -n "${QX_KEEP:-}" ] || rm -rf "$work/out" "$work/appdata" "$work/.qx_pst_cache"
}

echo "archive: $archive ($(stat -c %s "$archive") bytes); $(uptime)"
cat "$archive" >/dev/null
for ((r = 0; r < repeat; ++r)); do
  for road in "${roads[@]}"; do
    mkdir -p "$work/out"
    case "$road" in
      fast) run_recovery fast "$archive" ;;
      deep) run_recovery deep "$archive" --deep ;;
      open) run_exec open "{\"Command\":\"list-folders\",\"PstPath\":\"$archive\"}" ;;
      import) run_exec import "{\"Command\":\"list-folders\",\"PstPath\":\"$archive\",\"IsCorrupt\":true}" ;;
      deep-import)
        run_exec deep-import "{\"Command\":\"list-folders\",\"PstPath\":\"$archive\",\"IsCorrupt\":true,\"ScanMode\":\"deep\"}" ;;
      pst)
        run_exec pst "{\"Command\":\"export-pst\",\"PstPath\":\"$archive\",\"SavePath\":\"$work/out\",\"FolderName\":\"PST\"}" ;;
      mbox)
        if [ -n "${QX_NO_PEERS:-}" ]; then
          run_exec mbox "{\"Command\":\"export-pst\",\"PstPath\":\"$archive\",\"SavePath\":\"$work/out\",\"FolderName\":\"MBOX\"}"
          continue
        fi
        read -r cw cu cs cm < <(measure cp "$archive" "$work/out/copy.pst")
        row cp "$cw" "$cu" "$cs" "$cm" ""
        rm -f "$work/out/copy.pst"
        run_exec mbox "{\"Command\":\"export-pst\",\"PstPath\":\"$archive\",\"SavePath\":\"$work/out\",\"FolderName\":\"MBOX\"}"
        mkdir -p "$work/out"
        read -r rw ru rs rm_ < <(measure readpst -j 0 -q -o "$work/out" "$archive")
        row "readpst -j0" "$rw" "$ru" "$rs" "$rm_" ""
        rm -rf "$work/out"
        printf 'mbox ratios: %.2fx cp, %.1fx readpst -j 0\n' "$(echo "$cw / $last_wall" | bc -l)" \
          "$(echo "$rw / $last_wall" | bc -l)"
        ;;
      zeroed | cut)
        copy="$work/damaged.pst"
        if [ -n "${QX_DAMAGE_IN_PLACE:-}" ]; then copy="$archive"; else cp "$archive" "$copy"; fi
        if [ "$road" = zeroed ]; then python3 "$here/damage_pst.py" zero-btree "$copy" >/dev/null
        else python3 "$here/damage_pst.py" cut "$copy" 0.7 >/dev/null; fi
        cat "$copy" >/dev/null
        run_recovery "$road" "$copy" --deep
        [ "$copy" = "$archive" ] || rm -f "$copy"
        ;;
      *) echo "unknown road $road" >&2; exit 2 ;;
    esac
    rm -rf "$work/out"
  done
done
rm -f "$work/.time" "$work/.out" "$work/.err"
