#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: Vellicore contributors
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: devices
short_description: Gather the Vellicore modules a host reaches as facts
version_added: "1.0.0"
description:
  - Runs C(Updater -D --json) on the host and returns every Vellicore module it reaches
    over USB and TCP/IP, and the modules on the I2C bus of each router module found, as
    the fact C(vellicore_devices).
  - Uses one discovery of every transport (C(Updater -D --all)) when the installed tool
    offers it, else one discovery per transport and per router.
  - Changes nothing on the host or the modules.
author:
  - Vellicore contributors
extends_documentation_fragment:
  - vellicore.updater.updater
options:
  timeout:
    description:
      - Seconds each run of the tool may take before it is stopped.
    type: int
    default: 300
requirements:
  - Updater 2.12.0 or newer with C(--json) on the managed host
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
notes:
  - Discovery of TCP/IP modules waits for replies for about two seconds.
seealso:
  - module: vellicore.updater.firmware
'''

EXAMPLES = r'''
- name: Gather the lab bench's modules
  vellicore.updater.devices:

- name: Show what each host has
  ansible.builtin.debug:
    msg: "{{ item.serial }} {{ item.model }} build {{ item.build }} ({{ item.transport }})"
  loop: "{{ ansible_facts.vellicore_devices }}"
'''

RETURN = r'''
ansible_facts:
  description: Facts about the host's modules.
  returned: always
  type: dict
  contains:
    vellicore_devices:
      description: One entry per module, each serial number once.
      type: list
      elements: dict
      sample:
        - serial: 1F00B001
          model: VC-DIO24
          build: 3300
          version: 2.11.0
          name: Bench
          transport: TCPIP
          router: null
          module: 4
          address: 10.200.0.1
          error: null
        - serial: 1F00B011
          model: VC-DIO24
          build: 3300
          version: 2.11.0
          name: ""
          transport: via 1F00B010
          router: 1F00B010
          module: 16
          address: null
          error: null
    vellicore_updater:
      description: The tool that was run.
      type: dict
      sample: {path: /usr/bin/Updater, version: 2.12.0}
devices:
  description: The same list as C(vellicore_devices).
  returned: always
  type: list
  elements: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.vellicore.updater.plugins.module_utils.updater import (
    Tool, UpdaterError, common_argument_spec, normalize_serial)


def main():
    module = AnsibleModule(
        argument_spec=dict(common_argument_spec(), timeout=dict(type='int', default=300)),
        supports_check_mode=True,
    )
    p = module.params
    try:
        routers = [normalize_serial(s) for s in p['routers']]
    except ValueError as e:
        module.fail_json(msg='routers: %s' % e)
    if p['timeout'] <= 0:
        module.fail_json(msg='timeout must be a positive number of seconds')
    try:
        tool = Tool(module, p['updater_path'], store=p['store'], timeout=p['timeout'])
        devices = tool.discover(routers)
    except UpdaterError as e:
        module.fail_json(msg=e.msg, **e.details)
    updater = {'path': tool.path, 'version': tool.version_text()}
    module.exit_json(changed=False, devices=devices,
                     ansible_facts={'vellicore_devices': devices, 'vellicore_updater': updater})


if __name__ == '__main__':
    main()
