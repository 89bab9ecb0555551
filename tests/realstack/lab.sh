#!/usr/bin/env bash
# Runs Korvane against the real Linux Bluetooth stack: Debian's kernel in a
# TCG virtual machine, hci_vhci, bluetoothd and BlueZ's emulated controllers.
#
#   lab.sh KORVANE LOGDIR [SCENARIO...]
#
# The guest sees the host's / read only, so it runs the host's packages and
# the KORVANE binary as built. It runs guest.sh, which starts the Bluetooth
# stack and then each SCENARIO script (default: scenarios/*.sh) in turn, and
# powers off; its logs and results come back in LOGDIR, which is kept when a
# check fails (or LAB_KEEP_LOGS is set) and removed when all pass.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 KORVANE LOGDIR [SCENARIO...]" >&2; exit 2; }
korvane=$(readlink -f "$1")
out=$2
shift 2
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=("$here"/scenarios/*.sh)
# The guest runs them from a directory of its own.
for i in "${!scenarios[@]}"; do scenarios[i]=$(readlink -f "${scenarios[i]}"); done
# The whole guest, boot to power-off; TCG on a loaded 2-core machine.
guest_limit=${LAB_GUEST_LIMIT:-900}

[ -x "$korvane" ] || { echo "no program at $korvane" >&2; exit 1; }
[ -r /dev/kvm ] && accel=kvm || accel=tcg
kernel=
for candidate in /boot/vmlinuz-*; do
  version=${candidate#/boot/vmlinuz-}
  # Debian 12 ships its modules plain, Debian 13 compressed with xz.
  for module in "/lib/modules/$version/kernel/drivers/bluetooth/hci_vhci.ko"{,.xz}; do
    [ -r "$candidate" ] && [ -e "$module" ] && kernel=$candidate
  done
done
[ -n "$kernel" ] || { echo "no kernel with hci_vhci in /boot (package linux-image-amd64)" >&2; exit 1; }
version=${kernel#/boot/vmlinuz-}

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)

# A tiny initramfs: static busybox, the modules for 9p, virtio and Bluetooth,
# and the kernel's crypto sockets, without which btvirt makes no controller.
# The random number generator (drbg) comes before Bluetooth, since nothing in
# the guest loads a module on demand: without it the self-test of the ECDH
# that SMP needs fails ("alg: ecdh-nist-p256: test failed on vector 2"), and
# the kernel has no SMP ("Unable to create ECDH crypto context"): no pairing,
# and with privacy on not even a private address ("failed to generate new
# RPA"). ctr and sha512 are there so that all of drbg's own self-tests pass.
initramfs=$(mktemp -d)
trap 'rm -rf "$initramfs"' EXIT
mkdir -p "$initramfs"/{bin,proc,sys,dev,newroot,modules}
cp /bin/busybox "$initramfs/bin/busybox"
cp "$here/init.sh" "$initramfs/init"
chmod 755 "$initramfs/init"
for module in ctr sha512_generic drbg virtio_pci 9pnet_virtio 9p hci_vhci algif_skcipher algif_hash ecb cmac; do
  modprobe -S "$version" --show-depends "$module"
done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' | while read -r path; do
  # busybox's insmod takes plain modules only.
  name=$(basename "$path" .xz)
  case "$path" in
    *.xz) xz -dc "$path" > "$initramfs/modules/$name" ;;
    *) cp "$path" "$initramfs/modules/$name" ;;
  esac
  echo "$name" >> "$initramfs/modules/order"
done
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) > "$out/initramfs.gz"

printf '%s\n' "$korvane" > "$out/korvane"
# What the guest must see of the host where its tmpfs would cover it: the
# checkout with these scripts and the program's own folder.
printf '%s\n' "$(cd "$here/../.." && pwd)" "$(dirname "$korvane")" ${LAB_KEEP_DIRS:-} > "$out/keep"
printf '%s\n' "${scenarios[@]}" > "$out/scenarios"
# The emulated devices that advertise, [LABEL=]NAME[,HEX of more AD
# structures] each, and the label of the phone that pairs (a controller with
# a host of its own, which the pairing scenario attaches); the scenarios set
# what each sends through the proxy's control files. The impostor copies the
# paired phone's name.
echo "${LAB_ADVERTISERS:-Korvane-Phone Obcy-Phone Dane-Phone,05ffffff0102 Impostor=Pair-Phone}" > "$out/advertisers"
echo "${LAB_PERIPHERAL-Pair-Phone}" > "$out/peripheral"
# A crowd of made-up advertisers (vhci_proxy.py's Crowd) that scenarios can
# set going, and a few names and values the scenarios may read
# (LAB_SETTINGS, shell assignments); both for the benchmarks.
echo "${LAB_CROWD:-0}" > "$out/crowd"
printf '%s\n' "${LAB_SETTINGS:-}" > "$out/settings"
started=$(date +%s)
status=0
timeout -k 10 "$guest_limit" qemu-system-x86_64 -accel "$accel" -m 1024 -smp 2 \
  -nodefaults -no-user-config -display none -no-reboot \
  -serial "file:$out/console.log" \
  -kernel "$kernel" -initrd "$out/initramfs.gz" \
  -append "console=ttyS0 panic=-1 loglevel=4 lab_guest=$here/guest.sh" \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=out,path="$out",security_model=none \
  -device virtio-9p-pci,fsdev=out,mount_tag=out || status=$?
echo "guest ran $(( $(date +%s) - started )) s (qemu status $status)"
rm -f "$out/initramfs.gz"

if [ -f "$out/checks" ]; then
  cat "$out/checks"
fi
if [ "$(cat "$out/result" 2>/dev/null)" = PASS ]; then
  [ -n "${LAB_KEEP_LOGS:-}" ] || rm -rf "$out"
  echo "real stack: all checks passed"
  exit 0
fi
echo "real stack: FAILED (result: $(cat "$out/result" 2>/dev/null || echo none)); logs kept in $out" >&2
for log in "$out"/*.log; do
  echo "----- $(basename "$log") (last 60 lines)" >&2
  tail -n 60 "$log" >&2
done
exit 1
