#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Vellicore contributors
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: firmware
short_description: Bring the Vellicore modules of a host to a firmware build
version_added: "1.0.0"
description:
  - Finds the host's modules (as M(vellicore.updater.devices) does), chooses those asked
    for, and runs the tool's fleet update (C(Updater -G -U --devices ... --json)) on them.
    Each module's build is downloaded from the update server into the host's store and
    installed, a few modules at a time; modules behind a router are updated through it,
    the router last.
  - A module that already runs the chosen build is left alone, so a second run changes
    nothing.
  - In check mode the tool's dry run (C(--dry-run)) plans each module's update against the
    real image, downloaded into a temporary store that is removed afterwards; nothing is
    sent to any module and the host's store is left as it was.
  - Every error kind of the tool's JSON documents becomes the task's message, naming the
    modules that failed. Parameters are checked before any module is contacted.
author:
  - Vellicore contributors
extends_documentation_fragment:
  - vellicore.updater.updater
options:
  build:
    description:
      - The build to install, a build number, or C(latest) for the update server's current
        build for each module.
    type: str
    default: latest
  devices:
    description:
      - Serial numbers (eight hexadecimal digits) of the modules to update, or C(all) for
        every module the host reaches.
      - A serial number that the host does not reach fails the task before anything is sent.
    type: list
    elements: str
    default: [all]
  model:
    description:
      - Only modules of this model (a name as C(Updater -D) shows it, such as C(VC-DIO24)).
    type: str
  server_url:
    description:
      - The update server (C(Updater -u)), an C(http://) or C(https://) URL. By default the
        tool's own setting.
    type: str
  jobs:
    description:
      - Modules updated at the same time on the host (1 to 64).
    type: int
    default: 4
  verify:
    description:
      - Read the build back after each module's reboot and fail when it is not the one
        installed.
      - With C(false) a tool that verifies by default is given C(--no-verify).
    type: bool
    default: true
  trusted_keys_dir:
    description:
      - Directory of the minisign public keys that images must be signed with
        (C(Updater --trusted-keys-dir)).
    type: path
  allow_unsigned:
    description:
      - Accept images without a signature although trusted keys are set.
    type: bool
    default: false
  timeout:
    description:
      - Seconds each run of the tool may take before it is stopped.
    type: int
    default: 1800
requirements:
  - Updater 2.12.0 or newer with C(--json) and fleet updates on the managed host
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
notes:
  - The task reports C(changed) only when the build of some module changed (in check mode,
    would change), and fails when any module failed; the other modules' results are
    still returned.
  - Use C(serial) and C(max_fail_percentage) on the play to roll a build across many hosts
    in batches that stop at the first failing host.
seealso:
  - module: vellicore.updater.devices
'''

EXAMPLES = r'''
- name: Every module of the host to the server's latest build
  vellicore.updater.firmware:
    server_url: https://updates.lab.example/cgi/u

- name: Two modules to build 3412, one at a time
  vellicore.updater.firmware:
    build: "3412"
    devices: [1F00B001, 1F00B002]
    jobs: 1

- name: What would change on the VC-DIO24 modules (no module is touched)
  vellicore.updater.firmware:
    model: VC-DIO24
  check_mode: true
  diff: true
  register: plan
'''

RETURN = r'''
devices:
  description: One entry per module chosen, in the tool's order.
  returned: when the modules were chosen
  type: list
  elements: dict
  contains:
    serial:
      description: Serial number.
      type: str
    model:
      description: Model name, null when unknown.
      type: str
    transport:
      description: C(USB), C(TCPIP), or C(via RRRRRRRR) for a module behind router RRRRRRRR.
      type: str
    before:
      description: Build the module ran before.
      type: int
    after:
      description: Build it runs now (in check mode, the build it would get).
      type: int
    result:
      description: >-
        C(updated), C(current) (left alone, already on the build), C(planned) (check mode),
        C(model mismatch) or C(failed) (or another outcome the tool names).
      type: str
    changed:
      description: Whether the module's build changed (would change in check mode).
      type: bool
    plan:
      description: In check mode, the tool's plan (C(upgrade), C(downgrade), C(same build)).
      type: str
    verified:
      description: Whether the build was read back after the reboot; null when not checked.
      type: bool
    error_kind:
      description: The tool's error kind for a failed module (C(transfer-failed), ...), else null.
      type: str
    error:
      description: The tool's message for a failed module, else null.
      type: str
  sample:
    - serial: 1F00B001
      model: VC-DIO24
      transport: TCPIP
      before: 3300
      after: 3412
      result: updated
      changed: true
      plan: null
      verified: true
      error_kind: null
      error: null
updated:
  description: Serial numbers of the modules whose build changed (would change in check mode).
  returned: always
  type: list
  elements: str
failed_devices:
  description: Serial numbers of the modules that failed.
  returned: always
  type: list
  elements: str
updater:
  description: The tool that was run.
  returned: when it was found
  type: dict
  sample: {path: /usr/bin/Updater, version: 2.12.0}
runs:
  description: Each run of the tool, with its arguments, exit status and duration in seconds.
  returned: when the tool was found
  type: list
  elements: dict
'''

import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.vellicore.updater.plugins.module_utils.updater import (
    Tool, UpdaterError, check_server_url, check_store, common_argument_spec, describe_error,
    normalize_build, normalize_serial)


def check_params(p):
    """The parameters in the form the runs take them; UpdaterError for a bad one."""
    try:
        build = normalize_build(p['build'])
        names = [str(d).strip() for d in p['devices']]
        if not names:
            raise ValueError("devices is empty; give serial numbers or 'all'")
        if any(n.lower() == 'all' for n in names):
            if len(names) != 1:
                raise ValueError("devices: 'all' stands alone, not beside serial numbers")
            serials = None
        else:
            serials = []
            for name in names:
                serial = normalize_serial(name)
                if serial not in serials:
                    serials.append(serial)
        routers = [normalize_serial(s) for s in p['routers']]
        check_server_url(p['server_url'])
    except ValueError as e:
        raise UpdaterError(str(e))
    if not 1 <= p['jobs'] <= 64:
        raise UpdaterError('jobs must be from 1 to 64, not %d' % p['jobs'])
    if p['timeout'] <= 0:
        raise UpdaterError('timeout must be a positive number of seconds')
    if p['trusted_keys_dir'] is not None and not os.path.isdir(p['trusted_keys_dir']):
        raise UpdaterError('trusted_keys_dir %s is not a directory' % p['trusted_keys_dir'])
    return build, serials, routers


def choose(found, serials, model):
    """The modules to update, from what discovery found."""
    if serials is None:
        chosen = list(found)
    else:
        by_serial = dict((d['serial'], d) for d in found)
        missing = [s for s in serials if s not in by_serial]
        if missing:
            raise UpdaterError('module(s) %s not found on this host (it reaches: %s); nothing '
                               'was updated' % (', '.join(missing),
                                                ', '.join(sorted(by_serial)) or 'none'))
        chosen = [by_serial[s] for s in serials]
    if model:
        chosen = [d for d in chosen if (d['model'] or '').lower() == model.lower()]
    return chosen


def groups(chosen):
    """One run for the direct modules, one per router for the modules on its bus (with the
    router, when it is chosen too, so that it is updated after them)."""
    direct = [d for d in chosen if not d['router']]
    by_router = {}
    for d in chosen:
        if d['router']:
            by_router.setdefault(d['router'], []).append(d)
    runs = []
    for router, members in sorted(by_router.items()):
        own = [d for d in direct if d['serial'] == router]
        direct = [d for d in direct if d['serial'] != router]
        runs.append((router, members + own))
    if direct:
        runs.insert(0, (None, direct))
    return runs


def fleet_args(tool, p, build, router, members, transports_of):
    args = ['-G', '-U', '--progress', 'none', '--jobs', str(p['jobs']),
            '--devices', ','.join(d['serial'] for d in members)]
    for transport in ('USB', 'TCPIP'):
        if transport in transports_of:
            args += ['-t', transport]
    if router:
        args += ['-r', router]
    if build != 'latest':
        args += ['-b', build]
    if p['verify']:
        args.append('--verify')
    elif tool.has('--no-verify'):
        args.append('--no-verify')
    if p['trusted_keys_dir']:
        args += ['--trusted-keys-dir', p['trusted_keys_dir']]
    if p['allow_unsigned']:
        args.append('--allow-unsigned')
    return args


def device_result(entry, check_mode):
    error = entry.get('error')
    before, after = entry.get('build_before'), entry.get('build_after')
    outcome = entry.get('outcome') or ('updated' if entry.get('ok') else 'failed')
    if check_mode:
        changed = outcome == 'planned' and after is not None and after != before
    else:
        changed = outcome == 'updated' and after != before
    return {
        'serial': entry.get('serial'),
        'model': entry.get('model'),
        'transport': entry.get('transport'),
        'before': before,
        'after': after,
        'result': outcome,
        'changed': changed,
        'plan': entry.get('plan'),
        'verified': entry.get('verified'),
        'error_kind': error.get('kind') if isinstance(error, dict) else None,
        'error': error.get('message') if isinstance(error, dict) else None,
    }


def run_updates(tool, p, build, chosen, check_mode):
    """The fleet runs; returns the per-module results and the run-level errors."""
    results, problems = [], []
    scratch = tempfile.mkdtemp(prefix='vellicore-check-') if check_mode else None
    try:
        for router, members in groups(chosen):
            transports = set(d['transport'] for d in members)
            if router:
                # the router's own transport reaches its bus
                transports |= set(d['transport'] for d in chosen if d['serial'] == router)
            args = fleet_args(tool, p, build, router, members, transports)
            if check_mode:
                args.append('--dry-run')
            rc, doc, err = tool.run(args, store=scratch)
            own = [device_result(entry, check_mode) for entry in doc.get('results') or []]
            for result in own:
                known = [d for d in chosen if d['serial'] == result['serial']]
                if result['model'] is None and known:
                    result['model'] = known[0]['model']
            results.extend(own)
            # a failed run that no module's result explains (a refused command line, ...)
            if (rc != 0 or not doc.get('ok', False)) and not any(
                    r['result'] not in ('updated', 'current', 'planned') for r in own):
                problems.append(describe_error(doc.get('error')))
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    return results, problems


def diff_of(chosen, results):
    def line(serial, build):
        return '%s: build %s\n' % (serial, build if build is not None else 'unknown')
    before = ''.join(line(d['serial'], d['build']) for d in chosen)
    after_by = dict((r['serial'], r['after']) for r in results if r['after'] is not None)
    after = ''.join(line(d['serial'], after_by.get(d['serial'], d['build'])) for d in chosen)
    return {'before': before, 'after': after,
            'before_header': 'builds before', 'after_header': 'builds after'}


def main():
    spec = common_argument_spec()
    spec.update(
        build=dict(type='str', default='latest'),
        devices=dict(type='list', elements='str', default=['all']),
        model=dict(type='str'),
        server_url=dict(type='str'),
        jobs=dict(type='int', default=4),
        verify=dict(type='bool', default=True),
        trusted_keys_dir=dict(type='path'),
        allow_unsigned=dict(type='bool', default=False),
        timeout=dict(type='int', default=1800),
    )
    module = AnsibleModule(argument_spec=spec, supports_check_mode=True)
    p = module.params
    tool = None
    chosen = []
    try:
        build, serials, routers = check_params(p)
        check_store(p['store'], module.check_mode)
        tool = Tool(module, p['updater_path'], server_url=p['server_url'], store=p['store'],
                    timeout=p['timeout'], model=p['model'])
        chosen = choose(tool.discover(routers), serials, p['model'])
        results, problems = (run_updates(tool, p, build, chosen, module.check_mode)
                             if chosen else ([], []))
    except UpdaterError as e:
        extra = dict(e.details)
        if tool is not None:
            extra['updater'] = {'path': tool.path, 'version': tool.version_text()}
        module.fail_json(msg=e.msg, devices=[], updated=[], failed_devices=[], **extra)

    updated = [r['serial'] for r in results if r['changed']]
    failed = [r for r in results if r['result'] not in ('updated', 'current', 'planned')]
    reported = set(r['serial'] for r in results)
    unreported = [d['serial'] for d in chosen if d['serial'] not in reported]
    out = dict(changed=bool(updated), devices=results, updated=updated,
               failed_devices=[r['serial'] for r in failed] + unreported,
               updater={'path': tool.path, 'version': tool.version_text()}, runs=tool.runs)
    if module._diff:
        out['diff'] = diff_of(chosen, results)
    if failed or problems or unreported:
        lines = ['%s (%s): %s' % (r['serial'], r['model'] or 'unknown model',
                                  describe_error({'kind': r['error_kind'] or r['result'],
                                                  'message': r['error']}))
                 for r in failed]
        lines += ['%s: no result from the tool' % s for s in unreported]
        lines += problems
        count = len(failed) + len(unreported)
        head = ('%d of %d module(s) failed' % (count, len(chosen)) if count
                else 'the update failed')
        module.fail_json(msg='%s: %s' % (head, '; '.join(lines)), **out)
    if not chosen:
        out['msg'] = 'no module of this host matches (devices: %s%s)' % (
            ', '.join(p['devices']), ', model: %s' % p['model'] if p['model'] else '')
    module.exit_json(**out)


if __name__ == '__main__':
    main()
