"""The tail-call reader on the thread creation our builds make, and on the
frame a compiler makes where the call may throw."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import tail_call  # noqa: E402

GCC_X86_64 = """\
0000000000004ae0 <pthread_create>:
    4ae0:\tlock addl $0x1,0xd9e4(%rip)        # 124cc <threads_asked>
    4ae8:\tmov    0xd9e9(%rip),%rax        # 124d8 <create_thread>
    4aef:\ttest   %rax,%rax
    4af2:\tje     4b00 <pthread_create+0x20>
    4af4:\tjmp    *%rax
    4b00:\tjmp    4560 <create_before_the_watch>

0000000000004b10 <next>:
    4b10:\tcall   *%rax
"""

GCC_I386 = """\
000047c0 <pthread_create>:
    47c0:\tcall   2ad3 <__x86.get_pc_thunk.ax>
    47c5:\tadd    $0x582f,%eax
    47ca:\tpush   %esi
    47dc:\tlock addl $0x1,0x83b4(%eax)
    47e4:\tmov    0x83bc(%eax),%eax
    47ff:\tpop    %esi
    4800:\tjmp    *%eax
"""

# ARMv8.0's atomics out of line: a frame, popped before the jump.
AARCH64 = """\
0000000000002f00 <pthread_create>:
    2f00:\tstp\tx29, x30, [sp, #-64]!
    2f34:\tbl\t3c20 <__aarch64_ldadd4_relax>
    2f38:\tldr\tx4, [x23, #576]
    2f4c:\tcbz\tx4, 2f68 <pthread_create+0x68>
    2f60:\tldp\tx29, x30, [sp], #64
    2f64:\tbr\tx16
    2f68:\tldp\tx29, x30, [sp], #64
    2f78:\tb\t27d0 <create_before_the_watch>
"""

# What GCC makes where the pointer's call may throw out of a noexcept
# function: the real one called, and its frame kept until it returns.
WITH_A_FRAME = """\
0000000000004ae0 <pthread_create>:
    4ae0:\tsub    $0x8,%rsp
    4ae4:\tlock addl $0x1,0xd9e0(%rip)
    4aec:\tmov    0xd9e5(%rip),%rax
    4af8:\tcall   *%rax
    4afa:\tadd    $0x8,%rsp
    4afe:\tret
"""


# A Windows program, winpthreads linked in: a jump straight to it.
MINGW_X86_64 = """\
0000000140002c90 <__wrap_pthread_create>:
   140002c90:\tlock addl $0x1,0x453c4(%rip)
   140002c98:\tjmp    140030c30 <pthread_create>
"""


def test_a_tail_call_passes_on_every_instruction_set():
    assert tail_call.faults(tail_call.body(MINGW_X86_64, "__wrap_pthread_create")) == []
    for text in (GCC_X86_64, GCC_I386, AARCH64):
        instructions = tail_call.body(text, "pthread_create")
        assert instructions, text
        assert tail_call.faults(instructions) == []


def test_a_frame_of_its_own_is_named():
    found = tail_call.faults(tail_call.body(WITH_A_FRAME, "pthread_create"))
    assert found == ["calls: call *%rax", "returns: ret", "never jumps on to the C library's"]


def test_only_the_function_named_is_read():
    assert tail_call.body(GCC_X86_64, "missing") is None
    assert len(tail_call.body(GCC_X86_64, "pthread_create")) == 6
