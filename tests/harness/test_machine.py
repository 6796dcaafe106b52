"""What a result says of its machine, read from /proc/cpuinfo as x86 and
64-bit ARM write it."""

import pytest

import machine

X86 = """processor\t: 0
vendor_id\t: AuthenticAMD
model name\t: AMD EPYC 7B13
flags\t\t: fpu sse sse2 avx avx2 avx512f avx512bw
processor\t: 1
model name\t: AMD EPYC 7B13
"""

ARM_SVE = """processor\t: 0
BogoMIPS\t: 243.75
Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp sve sve2 svebf16
CPU implementer\t: 0x41
CPU part\t: 0xd4f
"""

ARM_NEON = """processor\t: 0
Features\t: fp asimd evtstrm crc32 cpuid
CPU implementer\t: 0x41
CPU part\t: 0xd08
"""


@pytest.mark.parametrize("cpuinfo, extensions, model", [
    (X86, ["sse2", "avx2", "avx512f"], "AMD EPYC 7B13"),
    (ARM_SVE, ["asimd", "sve", "sve2"], "ARM CPU, implementer 0x41, part 0xd4f"),
    (ARM_NEON, ["asimd"], "ARM CPU, implementer 0x41, part 0xd08"),
])
def test_names_the_cpu_and_its_vector_extensions(cpuinfo, extensions, model):
    info = machine.cpuinfo_fields(cpuinfo)
    assert machine.vector_extensions(info) == extensions
    assert machine.cpu_model(info) == model
