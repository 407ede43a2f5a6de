# PCI: a device that a kernel driver owns (this VM's virtio 9p device, bound to virtio-pci, with
# an I/O BAR) is refused without touching it, by the diagnosis and by the window; the reason
# names the driver and how to unbind it.
slot=$(pci_slot 1af4 1009) || fail "no virtio 9p device in this VM"
driver=$(pci_driver "$slot")
[ -n "$driver" ] || fail "no driver is bound to $slot"
pci_io_base "$slot" >/dev/null || fail "$slot has no I/O BAR"
reason="the kernel driver $driver is bound to PCI device $slot and owns its ports, so they are not touched"
unbind="echo $slot | sudo tee /sys/bus/pci/drivers/$driver/unbind"

run KIVLIB_CARD="pci:$slot" KIVLIB_TRACE="$PWD/trace" "$DIO_DIAGNOSE"
expect_status 2
expect_in err "dio-loopback-diagnose: KIVLIB_CARD=pci:$slot: $reason"
expect_in err "$unbind"
expect_trace_within "$PWD/trace" 0 0

start_program "$PWD/window.log" env QT_QPA_PLATFORM=offscreen KIVLIB_CARD="pci:$slot" \
    KIVLIB_TRACE="$PWD/window-trace" "$DIO_WINDOW"
wait_for_window "$STARTED_PID"
sed 's/^/   window: /' "$PWD/window.log"
grep -qF "$reason" "$PWD/window.log" || fail "the window did not give the reason"
expect_trace_within "$PWD/window-trace" 0 0
