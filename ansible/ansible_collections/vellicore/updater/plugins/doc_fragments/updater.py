# -*- coding: utf-8 -*-
# Copyright: Vellicore contributors
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options of every module that runs the Updater on the host.
    DOCUMENTATION = r'''
options:
  updater_path:
    description:
      - Path of the C(Updater) program. By default it is looked up on the host's PATH.
    type: path
  store:
    description:
      - Base directory of the tool's store (what C(Updater -i) takes; images, history and
        device records go to its C(updater) subdirectory). By default the tool's own
        (C(~/.tornvale)). The firmware module needs it writable.
    type: path
  routers:
    description:
      - Serial numbers of further modules whose I2C bus is searched, besides every
        C(VC-Router) found.
    type: list
    elements: str
    default: []
'''
