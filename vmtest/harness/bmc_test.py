#!/usr/bin/env python3
"""Tests of the BMC the stories give the machine (bmc.py, vmtest/bmc/), with
the real ipmi_sim and ipmitool and no machine: the log as `sel elist` prints
the channel driver's records (what ipmilog.py expects of a PET), the history
kept in the state folder across simulators, ports of their own for
simulators side by side, the BMC without a SEL, and no simulator outliving
a harness that is killed.

  bmc_test.py
"""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bmc  # noqa: E402
import ipmilog  # noqa: E402
from formats import PET_SAME, pet_changed  # noqa: E402


def records_for(pet):
    """The SEL records the channel driver's mapping (ipmichannel/README.md)
    makes of a PET: a system event record with the Platform Event Message's
    fields (generator 0x0001, EvMRev 4, sensor type, sensor 0, event type,
    event data 1 to 3), and for a changed device the OEM record C0h."""
    changed = ipmilog.is_changed(pet)
    data1 = 0xC0 | (0x20 if changed else 0) | (pet[6] & 0x0F)
    data3 = pet[15] if changed else 0xFF
    records = [bytes([0, 0, 0x02, 0, 0, 0, 0, 0x01, 0x00, 0x04, pet[4], 0x00, pet[5], data1, pet[14], data3])]
    if changed:
        records.append(bytes([0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0]) + bytes(pet[15:18]) + bytes([pet[8], pet[13], pet[14]]))
    return records


def add_record(sim, record):
    """Add SEL Entry over LAN; answers ipmitool's run."""
    return subprocess.run(sim.ipmitool_command(["raw", "0x0a", "0x44"] + [f"0x{byte:02x}" for byte in record]),
                          capture_output=True, text=True, timeout=30)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers signal 0; its state says it ended.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class BmcTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="bda-bmc-test-"))

    def sim(self, name, variant="bmc.emu", state="state"):
        sim = bmc.IpmiSim(self.folder / name, self.folder / state, variant).start()
        self.addCleanup(sim.stop)
        return sim

    def test_elist_shows_each_boot_as_the_pet_maps_to_it(self):
        sim = self.sim("run")
        pets = [PET_SAME, PET_SAME, pet_changed(3, 2, 2), pet_changed(1, 3, 2)]
        for pet in pets:
            for record in records_for(pet):
                run = add_record(sim, record)
                self.assertEqual(run.returncode, 0, run.stderr)
        events = sim.sel_elist()
        self.assertEqual([event.columns for event in events], ipmilog.expected_history(pets))
        self.assertEqual(ipmilog.kinds_from_entries([event.columns for event in events]), [(3, 2, 2), (1, 3, 2)])
        self.assertEqual([event.record_id for event in events], list(range(1, 7)))

    def test_history_outlives_the_simulator(self):
        first = self.sim("first")
        self.assertEqual(add_record(first, records_for(PET_SAME)[0]).returncode, 0)
        first.stop()
        self.assertIsNone(first.process)
        second = self.sim("second")
        self.assertEqual([event.columns for event in second.sel_elist()], ipmilog.expected_history([PET_SAME]))
        other = self.sim("other", state="other-state")
        self.assertEqual(other.sel_elist(), [])

    def test_simulators_side_by_side_have_ports_of_their_own(self):
        sims = [self.sim(f"run{index}", state=f"state{index}") for index in range(3)]
        ports = [port for sim in sims for port in (sim.serial_port, sim.lan_port)]
        self.assertEqual(len(set(ports)), len(ports))
        for index, sim in enumerate(sims):
            for _ in range(index + 1):
                self.assertEqual(add_record(sim, records_for(PET_SAME)[0]).returncode, 0)
        self.assertEqual([len(sim.sel_elist()) for sim in sims], [1, 2, 3])
        # A leased port is not leased again while its simulator runs.
        lease = bmc.PortLease(4)
        self.addCleanup(lease.release)
        self.assertFalse(set(lease.ports) & set(ports))

    def test_bmc_without_sel_refuses_records(self):
        sim = self.sim("nosel", variant="nosel.emu")
        run = add_record(sim, records_for(PET_SAME)[0])
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("rsp=0xc4", run.stderr)
        self.assertEqual(sim.sel_elist(), [])

    def test_no_simulator_outlives_a_killed_harness(self):
        for how in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=how.name):
                script = textwrap.dedent(f"""
                    import sys, time
                    sys.path.insert(0, {str(HERE)!r})
                    import bmc
                    sim = bmc.IpmiSim({str(self.folder / how.name)!r}, {str(self.folder / (how.name + '-state'))!r})
                    sim.start()
                    print(sim.process.pid, flush=True)
                    time.sleep(120)
                    """)
                harness = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
                wrapper = int(harness.stdout.readline())
                children = Path(f"/proc/{wrapper}/task/{wrapper}/children").read_text().split()
                self.assertEqual(len(children), 1)
                simulator = int(children[0])
                self.assertTrue(alive(simulator))
                harness.send_signal(how)
                harness.wait(timeout=30)
                harness.stdout.close()
                deadline = time.monotonic() + 15
                while (alive(simulator) or alive(wrapper)) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertFalse(alive(simulator), "ipmi_sim outlived the harness")
                self.assertFalse(alive(wrapper), "timeout(1) outlived the harness")


if __name__ == "__main__":
    bmc.ensure_tools()
    unittest.main()
