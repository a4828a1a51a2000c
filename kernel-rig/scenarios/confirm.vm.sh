# A release on trial in bank 1, the bank that runs, confirmed by the phase's qv_watchdog (the
# watchdog scenario, confirm_after=1) at its first liveness check.

# The camera boots with the trial in its environment, before the daemon starts.
at_boot_confirm() {
    d=$RESULTS/confirm
    data=/rig/data/confirm
    mkdir -p $d
    flash_put /dev/mtd1 $data/copy0.bin
    flash_put /dev/mtd2 $data/copy1.bin
    capture $d status-before update --status
}

# After end_watchdog: the daemon, and so the update it ran, has ended.
end_confirm() {
    d=$RESULTS/confirm
    flash_get /dev/mtd1 $d/mtd1 524288
    flash_get /dev/mtd2 $d/mtd2 524288
    capture $d status-after update --status
}
