// The floor: the shortest loops that walk what the module walks, with none
// of its safety checks, written out instruction by instruction so that no
// compiler can reshape them, once in IA-32 code (arguments on the stack) and
// once in X64 code (arguments in RCX, RDX, R8; the same instructions per
// step). The benchmark runs the floor built for the module's architecture
// in the same emulator on the same memory and divides the module's cost per
// step by the floor's.
//
//   FloorWalkEntries(Block, GroupId, DataTypeId) -> matches
//     From Block + OffsetOfFirstEntry while the offset is below Size (read
//     again from the header at every test): compare GroupId, then
//     DataTypeId, count a match, step by TypeSize. Per entry of another
//     group: 5 instructions; of the same group and another data type: 7.
//
//   FloorFindGuidHob(HobStart, Guid) -> HOB or 0
//     From HobStart: a GUID extension HOB (type 4) whose name equals Guid is
//     the answer, the end-of-list HOB (0xFFFF) ends the walk, every other HOB
//     is stepped over by HobLength. Per HOB of another type: 6 instructions;
//     per GUID extension HOB of another name (first word differing): 6.

#if defined(__x86_64__)
__asm__(".text\n"
        ".globl FloorWalkEntries\n"
        "FloorWalkEntries:\n"             // RCX Block, EDX GroupId, R8D DataTypeId
        "  xorl %eax, %eax\n"             // matches
        "  movl 12(%rcx), %r9d\n"         // offset of the first entry
        "  cmpl 8(%rcx), %r9d\n"
        "  jae 3f\n"
        "1:\n"
        "  cmpl %edx, (%rcx,%r9)\n"       // GroupId
        "  jne 2f\n"
        "  cmpl %r8d, 4(%rcx,%r9)\n"      // DataTypeId
        "  jne 2f\n"
        "  incl %eax\n"
        "2:\n"
        "  addl 12(%rcx,%r9), %r9d\n"     // step by TypeSize
        "  cmpl 8(%rcx), %r9d\n"          // Size, read again: bounds test
        "  jb 1b\n"
        "3:\n"
        "  retq\n"

        ".globl FloorFindGuidHob\n"
        "FloorFindGuidHob:\n"             // RCX HobStart, RDX Guid
        "  movl (%rdx), %r8d\n"           // its first word, kept at hand
        "  jmp 2f\n"
        "1:\n"
        "  movzwl 2(%rcx), %eax\n"        // HobLength
        "  addq %rax, %rcx\n"
        "2:\n"
        "  cmpw $4, (%rcx)\n"             // GUID extension?
        "  je 3f\n"
        "  cmpw $0xFFFF, (%rcx)\n"        // end of the list?
        "  jne 1b\n"
        "  xorl %eax, %eax\n"
        "  jmp 4f\n"
        "3:\n"
        "  cmpl %r8d, 8(%rcx)\n"          // Name, word by word
        "  jne 1b\n"
        "  movl 12(%rcx), %eax\n"
        "  cmpl 4(%rdx), %eax\n"
        "  jne 1b\n"
        "  movl 16(%rcx), %eax\n"
        "  cmpl 8(%rdx), %eax\n"
        "  jne 1b\n"
        "  movl 20(%rcx), %eax\n"
        "  cmpl 12(%rdx), %eax\n"
        "  jne 1b\n"
        "  movq %rcx, %rax\n"
        "4:\n"
        "  retq\n");
#else
__asm__(".text\n"
        ".globl _FloorWalkEntries\n"
        "_FloorWalkEntries:\n"
        "  pushl %ebx\n"
        "  pushl %edi\n"
        "  movl 12(%esp), %edi\n"        // Block
        "  movl 16(%esp), %ebx\n"        // GroupId
        "  movl 20(%esp), %ecx\n"        // DataTypeId
        "  xorl %eax, %eax\n"            // matches
        "  movl 12(%edi), %edx\n"        // offset of the first entry
        "  cmpl 8(%edi), %edx\n"
        "  jae 3f\n"
        "1:\n"
        "  cmpl %ebx, (%edi,%edx)\n"     // GroupId
        "  jne 2f\n"
        "  cmpl %ecx, 4(%edi,%edx)\n"    // DataTypeId
        "  jne 2f\n"
        "  incl %eax\n"
        "2:\n"
        "  addl 12(%edi,%edx), %edx\n"   // step by TypeSize
        "  cmpl 8(%edi), %edx\n"         // Size, read again: bounds test
        "  jb 1b\n"
        "3:\n"
        "  popl %edi\n"
        "  popl %ebx\n"
        "  retl\n"

        ".globl _FloorFindGuidHob\n"
        "_FloorFindGuidHob:\n"
        "  pushl %esi\n"
        "  pushl %edi\n"
        "  movl 12(%esp), %esi\n"        // HobStart
        "  movl 16(%esp), %edi\n"        // Guid
        "  movl (%edi), %edx\n"          // its first word, kept at hand
        "  jmp 2f\n"
        "1:\n"
        "  movzwl 2(%esi), %eax\n"       // HobLength
        "  addl %eax, %esi\n"
        "2:\n"
        "  cmpw $4, (%esi)\n"            // GUID extension?
        "  je 3f\n"
        "  cmpw $0xFFFF, (%esi)\n"       // end of the list?
        "  jne 1b\n"
        "  xorl %eax, %eax\n"
        "  jmp 4f\n"
        "3:\n"
        "  cmpl %edx, 8(%esi)\n"         // Name, word by word
        "  jne 1b\n"
        "  movl 12(%esi), %eax\n"
        "  cmpl 4(%edi), %eax\n"
        "  jne 1b\n"
        "  movl 16(%esi), %eax\n"
        "  cmpl 8(%edi), %eax\n"
        "  jne 1b\n"
        "  movl 20(%esi), %eax\n"
        "  cmpl 12(%edi), %eax\n"
        "  jne 1b\n"
        "  movl %esi, %eax\n"
        "4:\n"
        "  popl %edi\n"
        "  popl %esi\n"
        "  retl\n");

#endif

extern "C" {
unsigned FloorWalkEntries(const void* Block, unsigned GroupId, unsigned DataTypeId);
const void* FloorFindGuidHob(const void* HobStart, const void* Guid);

// Referenced by the entry point so that the linker keeps both routines and
// the image carries base relocations, as every firmware image here must.
const void* const FloorRoutines[] = {reinterpret_cast<const void*>(&FloorWalkEntries),
                                     reinterpret_cast<const void*>(&FloorFindGuidHob)};

const void* const* _ModuleEntryPoint(void*, void*) { return FloorRoutines; }
}
