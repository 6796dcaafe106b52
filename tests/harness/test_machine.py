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


ZEN5 = """processor\t: 0
vendor_id\t: AuthenticAMD
cpu family\t: 26
model\t\t: 2
model name\t: AMD EPYC
stepping\t: 1
"""


@pytest.mark.parametrize("vendor, family, model, name", [
    ("AuthenticAMD", 25, 17, "Zen 4"),      # EPYC 9004, what "AMD EPYC" alone hides
    ("AuthenticAMD", 25, 1, "Zen 3"),       # EPYC 7003
    ("AuthenticAMD", 25, 0x0f, "Zen 3"),    # the last model before Zen 4's first range
    ("AuthenticAMD", 25, 0x10, "Zen 4"),
    ("AuthenticAMD", 25, 0x1f, "Zen 4"),
    ("AuthenticAMD", 25, 0x20, "Zen 3"),
    ("AuthenticAMD", 25, 0x21, "Zen 3"),    # Ryzen 5000
    ("AuthenticAMD", 25, 0x5f, "Zen 3"),
    ("AuthenticAMD", 25, 0x60, "Zen 4"),
    ("AuthenticAMD", 25, 0x61, "Zen 4"),    # Ryzen 7000
    ("AuthenticAMD", 25, 0xaf, "Zen 4"),
    ("AuthenticAMD", 25, 0xb0, None),       # past the models known
    ("AuthenticAMD", 26, 2, "Zen 5"),
    ("AuthenticAMD", 23, 0x01, "Zen"),      # EPYC 7001, Ryzen 1000
    ("AuthenticAMD", 23, 0x07, "Zen"),
    ("AuthenticAMD", 23, 0x08, "Zen+"),     # Ryzen 2000 (Pinnacle Ridge)
    ("AuthenticAMD", 23, 0x0f, "Zen+"),
    ("AuthenticAMD", 23, 0x10, "Zen"),
    ("AuthenticAMD", 23, 0x11, "Zen"),      # Raven Ridge
    ("AuthenticAMD", 23, 0x17, "Zen"),
    ("AuthenticAMD", 23, 0x18, "Zen+"),     # Picasso
    ("AuthenticAMD", 23, 0x1f, "Zen+"),
    ("AuthenticAMD", 23, 0x20, "Zen"),      # Dali
    ("AuthenticAMD", 23, 0x2f, "Zen"),
    ("AuthenticAMD", 23, 0x30, "Zen 2"),
    ("AuthenticAMD", 23, 49, "Zen 2"),      # EPYC 7002
    ("GenuineIntel", 6, 0x8f, "Sapphire Rapids"),
    ("GenuineIntel", 6, 0x55, "Skylake-SP / Cascade Lake"),
    ("GenuineIntel", 6, 0x01, None),        # not in the table
    ("GenuineIntel", 15, 0x55, None),       # another family
    ("HygonGenuine", 24, 0, None),
    (None, None, None, None),               # ARM: no x86 identity
])
def test_names_the_core(vendor, family, model, name):
    assert machine.microarchitecture(vendor, family, model) == name


def test_reads_the_identity_that_tells_zen_4_from_zen_5():
    identity = machine.cpu_identity(machine.cpuinfo_fields(ZEN5))
    assert identity == {"vendor": "AuthenticAMD", "family": 26, "model": 2, "stepping": 1,
                        "microarchitecture": "Zen 5"}
    assert machine.cpu_identity(machine.cpuinfo_fields(ARM_NEON))["family"] is None


@pytest.mark.parametrize("names, runtime", [
    ("gomp;pthread", "libgomp (GCC)"),
    ("omp", "libomp (LLVM)"),
    ("iomp5;pthread", "libiomp5 (Intel)"),
    ("", "unknown"),
    ("vcomp", "vcomp"),
])
def test_names_the_openmp_runtime_of_a_build(names, runtime):
    assert machine.openmp_runtime({"OpenMP_CXX_LIB_NAMES": names}) == runtime


@pytest.mark.parametrize("hostlist, names", [
    ("n[1-4]", ["n1", "n2", "n3", "n4"]),
    ("node[08-10,15],login", ["node08", "node09", "node10", "node15", "login"]),
    ("r[1-2]-c[1,3]", ["r1-c1", "r1-c3", "r2-c1", "r2-c3"]),
    ("solo", ["solo"]),
])
def test_slurm_host_lists_expand_as_slurm_writes_them(hostlist, names):
    assert machine.expand_hostlist(hostlist) == names


JOB = {"SLURM_JOB_ID": "7", "SLURM_JOB_NODELIST": "n[1-4]", "SLURM_JOB_CPUS_PER_NODE": "4(x3),2"}


@pytest.mark.parametrize("environ, usable, node_cpus, note", [
    # The recipe without --cpus-per-task: a step's own count says 1, the
    # job's says this node's 4.
    (dict(JOB, SLURMD_NODENAME="n2", SLURM_CPUS_ON_NODE="1"), 1, 4,
     "this run may use 1 of the 4 CPUs Slurm gave the node"),
    (dict(JOB, SLURMD_NODENAME="n4", SLURM_CPUS_ON_NODE="2"), 2, 2, None),
    (dict(JOB, SLURMD_NODENAME="n4"), 1, 2,
     "this run may use 1 of the 2 CPUs Slurm gave the node"),
    # A node list that does not name this node: a count all nodes share.
    ({"SLURM_JOB_ID": "8", "SLURM_JOB_CPUS_PER_NODE": "8(x2)", "SLURM_JOB_NODELIST": "a,b"}, 8, 8, None),
    ({"SLURM_JOB_ID": "9", "SLURM_CPUS_ON_NODE": "6"}, 3, 6,
     "this run may use 3 of the 6 CPUs Slurm gave the node"),
])
def test_a_run_under_slurm_knows_its_nodes_cpus(environ, usable, node_cpus, note):
    allocation = machine.slurm_allocation(environ, usable)
    assert allocation["node_cpus"] == node_cpus and allocation["usable_cpus"] == usable
    said = machine.allocation_note(allocation)
    if note is None:
        assert said is None
    else:
        # The step of the whole node fits a cluster of any sizes; the count
        # fits only where every node has this node's.
        assert said == (f"{note}: run it in a step of the whole node (srun --whole in sbatch or salloc "
                        f"--exclusive, as harness/slurm-fleet.sh does), or add --cpus-per-task={node_cpus} where "
                        f"every node has {node_cpus}")


def test_outside_slurm_nothing_is_said():
    assert machine.slurm_allocation({"SLURM_CPUS_ON_NODE": "4"}, 1) is None
    assert machine.slurm_allocation({"SLURM_JOB_ID": "3", "SLURM_JOB_CPUS_PER_NODE": "junk"}, 1) is None
    assert machine.allocation_note(None) is None
    assert "slurm" not in machine.describe_machine({"parsum64": "avx2"}, environ={})


@pytest.mark.parametrize("files, found", [
    ({}, {"cpu_governor": None, "cpu_boost": None}),  # no cpufreq, as in many VMs
    ({"cpufreq/policy0/scaling_governor": "performance\n", "cpufreq/policy1/scaling_governor": "performance\n",
      "cpufreq/boost": "1\n"}, {"cpu_governor": "performance", "cpu_boost": True}),
    ({"cpufreq/policy0/scaling_governor": "powersave\n", "cpufreq/policy4/scaling_governor": "performance\n",
      "intel_pstate/no_turbo": "1\n"}, {"cpu_governor": "performance/powersave", "cpu_boost": False}),
    ({"cpufreq/policy0/scaling_governor": "schedutil\n", "cpufreq/boost": "0\n",
      "intel_pstate/no_turbo": "0\n"}, {"cpu_governor": "schedutil", "cpu_boost": False}),
])
def test_the_frequency_policy_is_read_where_the_system_shows_it(tmp_path, files, found):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    assert machine.frequency_policy(str(tmp_path)) == found
    shown = machine.frequency_text(found)
    assert shown is None if found["cpu_governor"] is None else shown.startswith(f"governor {found['cpu_governor']}")


def test_the_placement_is_said_as_the_result_recorded_it():
    assert "reference programs run bound (OMP_PROC_BIND=true)" in machine.placement_text({})
    assert "place one member a CPU themselves" in machine.placement_text({"OMP_NUM_THREADS": "4"})
    said = machine.placement_text({"OMP_PROC_BIND": "false", "OMP_NUM_THREADS": "4"})
    assert said == "every team placed as the environment says (OMP_PROC_BIND=false)"
