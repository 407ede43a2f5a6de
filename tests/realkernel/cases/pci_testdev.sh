# PCI: QEMU's pci-testdev (no driver bound, an I/O BAR of 256 ports) is found from sysfs by its
# address, and only the first eight ports of its I/O BAR are reached.
slot=$(pci_slot 1b36 0005) || fail "no pci-testdev in this VM"
[ -z "$(pci_driver "$slot")" ] || fail "a driver is bound to $slot: $(pci_driver "$slot")"
base=$(pci_io_base "$slot") || fail "$slot has no I/O BAR"
note "pci-testdev at $slot, I/O BAR at $base"
run cat "/sys/bus/pci/devices/$slot/resource"
run KIVLIB_CARD="pci:$slot" KIVLIB_TRACE="$PWD/trace" "$DIO_DIAGNOSE"
# The test device does not read back what is written to it as an 8255 does.
expect_status 2
expect_in err "no card answers at $base (PCI card $slot at $base (BAR "
expect_in err ", 256 ports), ports reached through ioperm)"
expect_not_in err "bound"
expect_trace_within "$PWD/trace" "$base" 20
