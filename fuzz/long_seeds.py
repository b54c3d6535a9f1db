"""Writes the long seeds of the services and korvoparser corpora: whole exchanges of some kilobytes
(a node opened, time drivers registered and armed, links opened and closed, logs filled and read;
requests with hundreds of entries), which the fuzzer's length control would take long to grow to.
Run with Debian's python3 from the top of the tree; the files it writes are checked in."""
import os
import struct
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAX_LEN = 4096   # the most a long seed takes: mutations start from it at full length

LOCAL, PARENT, UNASSIGNED = 0xFFFFFF10, 0xFFFFFF20, 0xFFFFFF21
COMMAN, BITEMAN, DEBUGMAN, TIMEMAN, TIMEDRV = 0x7FFFFF9B, 0x7FFFFF9C, 0x7FFFFF9E, 0x7FFFFF9D, 0x111
LINK_MASTER = 130
PEER = 0x200


def w(*words):
    return struct.pack(">%dI" % len(words), *words)


# ---- services: the byte grammar of fuzz/services_entry.h (ServicesFeed) -------------------------

# Indices into kServicesAddresses and kServicesMoreAddresses as PickAnyAddress reads them.
A_LOCAL_PEER, A_BITE, A_DEBUG, A_COMMAN, A_TIMEMAN, A_TIMEDRV, A_ECHO = 0, 1, 2, 3, 4, 5, 6
A_NODE_ECHO, A_NODE_TIMEMAN, A_PARENT_PEER, A_UNASSIGNED_COMMAN = 14, 16, 18, 19
A_NODE_LINK1 = 21
# Indices into ServicesObject's list.
O_STATUS, O_OPEN_PRIMARY, O_ROUTES, O_RTB_START, O_BITE_READ = 0, 3, 4, 5, 7
O_WORKLOAD, O_ARM, O_SET, O_TIME_STATUS, O_REGISTER, O_POLLING = 11, 13, 14, 15, 16, 17
SVC_GET, SVC_SET, SVC_ACTION, SVC_NOTIFY = 0, 2, 3, 6


def any_address(na, cpt):
    """PickAnyAddress with its two words."""
    return bytes([192]) + w(na, cpt)


def wire(frm, to, obj, svc, data=b"", group=0, burst=1):
    """Op 250: a message from the wire; frm and to are index bytes or any_address(), obj an index
    into ServicesObject's list or an object id."""
    frm = bytes([frm]) if isinstance(frm, int) else frm
    to = bytes([to]) if isinstance(to, int) else to
    obj = bytes([obj]) if obj < 29 else bytes([200]) + w(obj)
    assert 1 <= burst <= 128 and len(data) < 256
    return bytes([250]) + frm + to + obj + bytes([svc, group, 1, burst - 1, len(data)]) + data


def peer_msg(addr, obj_index, svc, data=b"", group=0):
    """Op 7: any message from the peer (obj_index into its kObjects)."""
    return bytes([7, addr, obj_index, svc, group, len(data)]) + data


def pause(ms):
    return bytes([8, ms // 10])


def status(addr, group):
    return bytes([4, addr, group])


def bite_config(addr, flags, threshold_index, severity):
    return bytes([0, addr, flags, threshold_index, severity])


def faults(n, code_index, severity):
    return bytes([2, n - 1, 1, code_index, severity, 0])


def read_log(bite, empty=0):
    return bytes([5, 1, empty]) if bite else bytes([5, 0])


def link_open(route, budget=0, role=1, addr=0x7F000001, port=4000):
    """Op 252 with an open record (the fuzz target names port 0 in every open)."""
    rec = w(0, role, addr, port, 1) + w(*route) + w(budget) + w(*([0] * 11))
    rec += bytes(112 - len(rec))
    return bytes([252, 0]) + rec


def link_close(link):
    return bytes([252, 1, link - LINK_MASTER])


def link_list():
    return bytes([252, 2])


def link_status():
    return bytes([252, 3])


def route(na, cpt, obj=0x4711, group=0x22, svc=6):
    return [na, cpt, obj, group, svc, 0, 0, 0, 0, 0, 0xFFFFFFFF]


# What the parent's side of the link sends to the communication manager arrives with the transport
# driver as its sender component (the driver puts it there while the node is being opened).
PARENT_LAN = any_address(PARENT, 0xABCDEF)


def open_primary():
    return wire(PARENT_LAN, A_UNASSIGNED_COMMAN, O_OPEN_PRIMARY, SVC_ACTION, w(COMMAN, PARENT))


def services_time_drivers():
    """A client opens the node, registers time drivers for components of its own until the list
    is full and beyond, registers some again as masters, arms from both sides, sets, asks."""
    s = open_primary() + pause(50)
    s += status(A_TIMEMAN, 2)
    for i in range(140):
        s += wire(any_address(PARENT, 0x10000 + i), A_NODE_TIMEMAN, O_REGISTER, SVC_NOTIFY, w(i % 7 == 0))
        if i % 40 == 39:
            s += wire(A_PARENT_PEER, A_NODE_TIMEMAN, O_ARM, SVC_SET, w(0x12345678, i))
            s += pause(30)
    for i in range(0, 20, 3):
        s += wire(any_address(PARENT, 0x10000 + i), A_NODE_TIMEMAN, O_REGISTER, SVC_NOTIFY, w(1))
    s += peer_msg(A_TIMEMAN, 11, SVC_SET, w(5, 6))   # arm
    s += wire(A_PARENT_PEER, A_NODE_TIMEMAN, O_SET, SVC_NOTIFY)
    s += wire(A_PARENT_PEER, A_NODE_TIMEMAN, O_TIME_STATUS, SVC_GET)
    s += wire(A_PARENT_PEER, A_NODE_TIMEMAN, O_POLLING, SVC_SET, w(1, 0, PARENT, TIMEMAN))
    s += pause(300)
    s += wire(A_PARENT_PEER, A_NODE_TIMEMAN, O_ARM, SVC_SET, w(7, 8), burst=20)
    s += pause(2500)
    s += read_log(True, 1)
    s += status(A_TIMEMAN, 2)
    return s


def services_links_and_logs():
    """Links opened with routes to the services and the wire, data for them from the wire, closed
    and opened again; the BITE log configured, filled past its maximum, reported and read."""
    s = bite_config(A_LOCAL_PEER, 0b1011, 2, 1)
    s += faults(32, 0, 2)
    for k in range(12):
        link = LINK_MASTER + 1 + k % 5
        to = [(PARENT, 0x100), (LOCAL, TIMEMAN), (LOCAL, LINK_MASTER + 2), (LOCAL, 62)][k % 4]
        s += link_open(route(*to), budget=[0, 1, 64, 4096][k % 4], role=k % 2, addr=0x7F000001 * (k % 2))
        s += wire(A_PARENT_PEER, A_NODE_LINK1, O_STATUS, SVC_GET, group=k % 3)
        s += wire(A_PARENT_PEER, A_NODE_LINK1, O_REGISTER, SVC_NOTIFY, bytes(range(k * 16)))
        s += link_status()
        s += link_close(link)
        s += faults(1 + k, k % 7, k % 5)
        s += pause(20)
    s += link_list()
    s += read_log(True)
    s += bite_config(A_DEBUG, 0b0101, 5, 2)
    s += faults(32, 1, 3)
    s += read_log(False)
    s += pause(1000)
    s += read_log(True, 1)
    return s


def services_session():
    """One parent's session: the node opened, routes, workload reports, runtime BITE of the
    services, echoes over the wire with long data, the time polled, logs read, services stopped."""
    s = open_primary()
    s += wire(PARENT_LAN, A_UNASSIGNED_COMMAN, 0x02020000, 7, w(0x00010002))
    s += wire(PARENT_LAN, A_UNASSIGNED_COMMAN, 0x02020001, SVC_NOTIFY, w(0x00050006))
    s += wire(A_PARENT_PEER, A_NODE_TIMEMAN, O_ROUTES, SVC_GET)
    for i in range(40):
        s += wire(A_PARENT_PEER, 23, O_WORKLOAD, SVC_NOTIFY, w(i, 2 * i, 3 * i, 4 * i, i % 9))
    s += bytes([6, 2, 3, 1, A_LOCAL_PEER, A_TIMEMAN, A_TIMEDRV, A_ECHO])   # runtime BITE
    for i in range(12):
        s += wire(A_PARENT_PEER, A_NODE_ECHO, 1, SVC_NOTIFY, bytes((i * 7 + j) & 0xFF for j in range(200)))
        s += pause(10)
    s += wire(A_PARENT_PEER, A_NODE_TIMEMAN, O_POLLING, SVC_SET, w(1, 1, 0x00050006, TIMEMAN))
    s += pause(1500)
    for addr in (A_BITE, A_DEBUG, A_COMMAN, A_TIMEMAN, A_TIMEDRV):
        for g in range(3):
            s += status(addr, g)
    s += read_log(True)
    s += read_log(False)
    s += wire(A_PARENT_PEER, 23, O_BITE_READ, SVC_GET, w(1))
    s += peer_msg(A_TIMEMAN, 1, 5)   # stop
    s += peer_msg(A_TIMEDRV, 1, 5)
    s += wire(A_PARENT_PEER, A_NODE_TIMEMAN, O_ARM, SVC_SET, w(1, 2))
    return s


# ---- korvoparser: a 44-byte request header, then its data ----------------------------------------

def request(obj, svc, data, group=0):
    return w(0x10, 0x02830000, LOCAL, PEER, 0, 0, obj, group, svc, 1, 0xFFFFFFFF) + data


def crosspoint(routes):
    return request(0x020F0006, SVC_SET, w(len(routes)) + b"".join(w(*r) for r in routes))


def crosspoint_routes(n):
    """Inputs and outputs 1..9 (group 1 numbers 8 and 9), loops, cleared outputs and inputs, a
    whole clear now and then, so that both loop columns are never asked for a third time."""
    out = []
    for i in range(n):
        k = i % 12
        if k == 0:
            out.append((0, 0, 0, 0, 0))
        elif k in (4, 8):
            out.append((0, 1 + i % 7, 0, 1 + (i + 3) % 7, 1))
        elif k == 6:
            out.append((0, 0, 0, 1 + i % 7, 0))
        elif k == 10:
            out.append((0, 1 + i % 7, 0, 0, 0))
        else:
            a, b = 1 + i % 9, 1 + (i * 5) % 9
            out.append((a // 8, a % 8, b // 8, b % 8, 0))
    return out


def parser_seeds():
    many = crosspoint_routes((MAX_LEN - 48) // 20)
    yield "crosspoint_many_routes", crosspoint(many)
    yield "crosspoint_bad_route_last", crosspoint(many[:-1] + [(1, 2, 0, 1, 0)])
    pairs = [(i % 5, (i * 3) % 5) for i in range((MAX_LEN - 48) // 8)]
    yield "scan_event_config_many", request(0x02830078, SVC_SET, w(len(pairs)) + b"".join(w(*p) for p in pairs))


def main():
    seeds = [("services", "long_time_drivers", services_time_drivers()),
             ("services", "long_links_and_logs", services_links_and_logs()),
             ("services", "long_session", services_session())]
    seeds += [("korvoparser", name, data) for name, data in parser_seeds()]
    for target, name, data in seeds:
        if not 2048 <= len(data) <= MAX_LEN:
            sys.exit("%s/%s: %d bytes, not a long seed within %d" % (target, name, len(data), MAX_LEN))
        with open(os.path.join(TOP, "fuzz", "corpus", target, name), "wb") as f:
            f.write(data)
        print("%s/%s: %d bytes" % (target, name, len(data)))


if __name__ == "__main__":
    main()
