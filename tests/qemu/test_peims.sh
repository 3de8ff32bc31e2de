# Sourced by the boot scripts: the module and the two test PEIMs put into a
# platform image, and the QEMU machine a platform image is booted on.

# The GUIDs the three files are wrapped with and wait for.
memory_discovered_ppi=F894643D-C449-42D1-8EA8-85BDD8C65BDE
debug_print_ppi=8663E771-52F6-49FB-B345-DB93965E6CAB
zelk_service_ppi=7D725C4F-2A1D-4ADC-8F21-91E8AB9D9360
producer_guid=6B1F3C2D-0E4A-4F7B-9C21-5A8D3E6F1B02
consumer_guid=6B1F3C2D-0E4A-4F7B-9C21-5A8D3E6F1B03

# insert_test_peims ZELK CODE_FD MODULE PRODUCER CONSUMER HOW
# Writes module.ffs, producer.ffs, consumer.ffs, platform.fd (CODE_FD with
# the three inserted) and insert.txt (what fv insert said) into the current
# folder. HOW "loaded": after permanent memory, the producer once memory is
# installed (the HOB list does not move after that), the module once the
# debug-print PPI is there (so its entry messages are printed), the consumer
# once ZelkServicePpi is there. HOW "apriori": the three listed a priori, in
# that order, before permanent memory; the producer waits for nothing.
insert_test_peims() {
  local zelk=$1 code=$2 module=$3 producer=$4 consumer=$5 how=$6
  local producer_depex=() insert_options=()
  case $how in
    loaded) producer_depex=(--depex-ppi "$memory_discovered_ppi") ;;
    apriori) insert_options=(--apriori) ;;
    *) echo "insert_test_peims: HOW is loaded or apriori, not $how" >&2; return 2 ;;
  esac
  "$zelk" ffs "$module" -o module.ffs --depex-ppi "$debug_print_ppi"
  "$zelk" ffs "$producer" -o producer.ffs --guid "$producer_guid" --name ZelkQemuProducer "${producer_depex[@]}"
  "$zelk" ffs "$consumer" -o consumer.ffs --guid "$consumer_guid" --name ZelkQemuConsumer \
    --depex-ppi "$zelk_service_ppi"
  "$zelk" fv insert "$code" producer.ffs module.ffs consumer.ffs -o platform.fd "${insert_options[@]}" >insert.txt
}

# qemu_machine SECURE: sets the array `machine` to the QEMU options that boot
# platform.fd with vars.fd from the current folder, the serial port into
# serial.log, the debug console (port 0x403) into debugcon.log and the
# consumer's verdict through isa-debug-exit (port 0xF4). SECURE 1 boots with
# SMM and secure flash, as a platform image built for them needs, 0 without.
qemu_machine() {
  if [[ $1 == 1 ]]; then
    machine=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on)
  else
    machine=(-machine q35)
  fi
  machine+=(-accel tcg -m 256
    -drive if=pflash,format=raw,unit=0,readonly=on,file=platform.fd
    -drive if=pflash,format=raw,unit=1,file=vars.fd
    -display none -nodefaults -no-reboot -serial file:serial.log
    -chardev file,id=zelklog,path=debugcon.log -device isa-debugcon,iobase=0x403,chardev=zelklog
    -device isa-debug-exit,iobase=0xf4,iosize=0x04)
}
