"""A file system that forgets what was never flushed: a FUSE file system in
memory that also keeps, by POSIX rules, what a power cut would leave: a
file's contents as of its last fsync (or fdatasync), a folder's entries as of
its last fsync. Writing "strict" to the control file /.powercut rolls every
file and folder back to that state; "torn SEED" keeps, of each file's
unflushed appends, a random prefix (a write torn by the cut).

Used by the power-cut tests: kill the program, cut, start it again.
Run: python3 powercut_fs.py MOUNTPOINT (needs python3-llfuse and /dev/fuse);
it prints "mounted" once the mount is up and serves until unmounted."""

import errno
import os
import random
import stat
import sys
import time

import llfuse

CONTROL = b".powercut"
CONTROL_INODE = 2


class Node:
    def __init__(self, ino, mode, uid, gid):
        self.ino = ino
        self.mode = mode
        self.uid = uid
        self.gid = gid
        self.data = bytearray()
        self.durable = b""
        self.entries = {}
        self.durable_entries = {}
        now = time.time_ns()
        self.mtime = self.ctime = self.atime = now

    def is_dir(self):
        return stat.S_ISDIR(self.mode)


class PowerCutFs(llfuse.Operations):
    def __init__(self):
        super().__init__()
        self.nodes = {}
        self.next_ino = 3
        root = Node(llfuse.ROOT_INODE, stat.S_IFDIR | 0o755, 0, 0)
        self.nodes[root.ino] = root
        self.handles = {}
        self.next_fh = 1
        self.cuts = 0

    # -- helpers --
    def node(self, ino):
        n = self.nodes.get(ino)
        if n is None:
            raise llfuse.FUSEError(errno.ENOENT)
        return n

    def links(self, ino):
        count = 0
        for n in self.nodes.values():
            if n.is_dir():
                count += sum(1 for i in n.entries.values() if i == ino)
        return count

    def attr(self, n):
        a = llfuse.EntryAttributes()
        a.st_ino = n.ino
        a.st_mode = n.mode
        a.st_nlink = 2 if n.is_dir() else max(1, self.links(n.ino)) if n.ino != CONTROL_INODE else 1
        a.st_uid = n.uid
        a.st_gid = n.gid
        a.st_size = len(n.data) if not n.is_dir() else 4096
        a.st_blksize = 4096
        a.st_blocks = (a.st_size + 511) // 512
        a.st_atime_ns = n.atime
        a.st_mtime_ns = n.mtime
        a.st_ctime_ns = n.ctime
        a.attr_timeout = 0
        a.entry_timeout = 0
        return a

    def new_node(self, mode, ctx):
        n = Node(self.next_ino, mode, ctx.uid, ctx.gid)
        self.next_ino += 1
        self.nodes[n.ino] = n
        return n

    def child(self, parent, name):
        p = self.node(parent)
        if name not in p.entries:
            raise llfuse.FUSEError(errno.ENOENT)
        return self.node(p.entries[name])

    def touch(self, n):
        n.mtime = n.ctime = time.time_ns()

    # -- the cut --
    def cut(self, torn_seed):
        rng = random.Random(torn_seed) if torn_seed is not None else None
        for n in self.nodes.values():
            if n.is_dir():
                n.entries = dict(n.durable_entries)
            elif n.ino != CONTROL_INODE:
                kept = bytes(n.durable)
                if rng is not None and bytes(n.data).startswith(kept) and len(n.data) > len(kept):
                    kept = bytes(n.data[:rng.randint(len(kept), len(n.data))])
                n.data = bytearray(kept)
                n.durable = kept
        reachable = {llfuse.ROOT_INODE, CONTROL_INODE}
        todo = [llfuse.ROOT_INODE]
        while todo:
            d = self.nodes[todo.pop()]
            for name, ino in list(d.entries.items()):
                if ino not in self.nodes:
                    del d.entries[name]
                    continue
                if ino not in reachable:
                    reachable.add(ino)
                    if self.nodes[ino].is_dir():
                        todo.append(ino)
            d.durable_entries = dict(d.entries)
        for ino in list(self.nodes):
            if ino not in reachable:
                del self.nodes[ino]
        self.handles.clear()
        self.cuts += 1

    # -- operations --
    def lookup(self, parent, name, ctx):
        if parent == llfuse.ROOT_INODE and name == CONTROL:
            return self.attr(self.control())
        if name == b".":
            return self.attr(self.node(parent))
        if name == b"..":
            for n in self.nodes.values():
                if n.is_dir() and parent in n.entries.values():
                    return self.attr(n)
            return self.attr(self.node(llfuse.ROOT_INODE))
        return self.attr(self.child(parent, name))

    def control(self):
        if CONTROL_INODE not in self.nodes:
            self.nodes[CONTROL_INODE] = Node(CONTROL_INODE, stat.S_IFREG | 0o600, 0, 0)
        return self.nodes[CONTROL_INODE]

    def forget(self, inode_list):
        pass

    def getattr(self, inode, ctx):
        return self.attr(self.node(inode))

    def setattr(self, inode, attr, fields, fh, ctx):
        n = self.node(inode)
        if fields.update_size:
            size = attr.st_size
            n.data = n.data[:size] + bytearray(max(0, size - len(n.data)))
            self.touch(n)
        if fields.update_mode:
            n.mode = (n.mode & ~0o7777) | (attr.st_mode & 0o7777)
        if fields.update_uid:
            n.uid = attr.st_uid
        if fields.update_gid:
            n.gid = attr.st_gid
        if fields.update_mtime:
            n.mtime = attr.st_mtime_ns
        if fields.update_atime:
            n.atime = attr.st_atime_ns
        n.ctime = time.time_ns()
        return self.attr(n)

    def readlink(self, inode, ctx):
        raise llfuse.FUSEError(errno.EINVAL)

    def opendir(self, inode, ctx):
        if not self.node(inode).is_dir():
            raise llfuse.FUSEError(errno.ENOTDIR)
        return inode

    def readdir(self, fh, off):
        d = self.node(fh)
        names = sorted(d.entries)
        for i, name in enumerate(names[off:], off + 1):
            ino = d.entries[name]
            if ino in self.nodes:
                yield name, self.attr(self.nodes[ino]), i

    def releasedir(self, fh):
        pass

    def fsyncdir(self, fh, datasync):
        d = self.node(fh)
        d.durable_entries = dict(d.entries)

    def mkdir(self, parent, name, mode, ctx):
        p = self.node(parent)
        if name in p.entries:
            raise llfuse.FUSEError(errno.EEXIST)
        n = self.new_node(stat.S_IFDIR | (mode & 0o7777), ctx)
        p.entries[name] = n.ino
        self.touch(p)
        return self.attr(n)

    def mknod(self, parent, name, mode, rdev, ctx):
        raise llfuse.FUSEError(errno.EPERM)

    def symlink(self, parent, name, target, ctx):
        raise llfuse.FUSEError(errno.EPERM)

    def rmdir(self, parent, name, ctx):
        p = self.node(parent)
        n = self.child(parent, name)
        if not n.is_dir():
            raise llfuse.FUSEError(errno.ENOTDIR)
        if n.entries:
            raise llfuse.FUSEError(errno.ENOTEMPTY)
        del p.entries[name]
        self.touch(p)

    def unlink(self, parent, name, ctx):
        p = self.node(parent)
        n = self.child(parent, name)
        if n.is_dir():
            raise llfuse.FUSEError(errno.EISDIR)
        del p.entries[name]
        self.touch(p)

    def rename(self, parent_old, name_old, parent_new, name_new, ctx):
        po, pn = self.node(parent_old), self.node(parent_new)
        n = self.child(parent_old, name_old)
        if name_new in pn.entries:
            old = self.node(pn.entries[name_new])
            if old.is_dir() and (not n.is_dir() or old.entries):
                raise llfuse.FUSEError(errno.EISDIR if not n.is_dir() else errno.ENOTEMPTY)
            if n.is_dir() != old.is_dir():
                raise llfuse.FUSEError(errno.ENOTDIR)
        del po.entries[name_old]
        pn.entries[name_new] = n.ino
        self.touch(po)
        self.touch(pn)

    def link(self, inode, new_parent, new_name, ctx):
        n = self.node(inode)
        p = self.node(new_parent)
        if n.is_dir():
            raise llfuse.FUSEError(errno.EPERM)
        if new_name in p.entries:
            raise llfuse.FUSEError(errno.EEXIST)
        p.entries[new_name] = n.ino
        self.touch(p)
        n.ctime = time.time_ns()
        return self.attr(n)

    def open(self, inode, flags, ctx):
        n = self.node(inode)
        if n.is_dir():
            raise llfuse.FUSEError(errno.EISDIR)
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = n.ino
        return fh

    def create(self, parent, name, mode, flags, ctx):
        p = self.node(parent)
        if name in p.entries:
            raise llfuse.FUSEError(errno.EEXIST)
        n = self.new_node(stat.S_IFREG | (mode & 0o7777), ctx)
        p.entries[name] = n.ino
        self.touch(p)
        fh = self.next_fh
        self.next_fh += 1
        self.handles[fh] = n.ino
        return fh, self.attr(n)

    def handle(self, fh):
        if fh not in self.handles:
            raise llfuse.FUSEError(errno.EIO)  # opened before a cut
        return self.node(self.handles[fh])

    def read(self, fh, off, size):
        return bytes(self.handle(fh).data[off:off + size])

    def write(self, fh, off, buf):
        n = self.handle(fh)
        if n.ino == CONTROL_INODE:
            words = bytes(buf).split()
            self.cut(int(words[1]) if words[:1] == [b"torn"] else None)
            return len(buf)
        if off > len(n.data):
            n.data += bytearray(off - len(n.data))
        n.data[off:off + len(buf)] = buf
        self.touch(n)
        return len(buf)

    def fsync(self, fh, datasync):
        n = self.handle(fh)
        n.durable = bytes(n.data)

    def flush(self, fh):
        pass

    def release(self, fh):
        self.handles.pop(fh, None)

    def access(self, inode, mode, ctx):
        return True

    def statfs(self, ctx):
        s = llfuse.StatvfsData()
        s.f_bsize = s.f_frsize = 4096
        s.f_blocks = s.f_bfree = s.f_bavail = 1 << 20
        s.f_files = s.f_ffree = s.f_favail = 1 << 20
        s.f_namemax = 255
        return s


def main():
    mountpoint = sys.argv[1]
    options = set(llfuse.default_options)
    options.discard("default_permissions")
    options.add("fsname=tillwire-powercut")
    llfuse.init(PowerCutFs(), mountpoint, options)
    print("mounted", flush=True)
    try:
        llfuse.main(workers=1)
    finally:
        llfuse.close()


if __name__ == "__main__":
    main()
