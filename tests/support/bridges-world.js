'use strict';
// What the Bridges, Tables and Templates suites share: authentication and
// discovery templates, and the bridges the server derives from secret names.

const TEMPLATES = [
  {
    template_id: 'sql.mssql.auth', category: 'auth', version: 1, template_description: 'SQL <b>Server</b>',
    match: JSON.stringify({ system: 'MSSQL', job: 'auth' }),
    requires: JSON.stringify({
      secrets: [{ key: 'mssql.host' }, { key: 'mssql.password' }, { key: 'mssql.tenant_id' }, { key: 'mssql.port', optional: true }]
    }),
    options: JSON.stringify([{
      id: 'auth_method', label: 'Method',
      choices: [
        { id: 'sql', label: 'SQL login', secrets: ['mssql.host', 'mssql.password', 'mssql.port'] },
        { id: 'aad', label: 'Azure AD', secrets: ['mssql.host', 'mssql.tenant_id'] }
      ]
    }])
  },
  {
    template_id: 'api.netsuite.auth', category: 'auth', version: 3, template_description: 'NetSuite',
    match: { system: 'NETSUITE', job: 'auth' }, requires: { secrets: [{ key: 'netsuite.account_id' }] }
  },
  { template_id: 'api.netsuite.discover', category: 'query', version: 1, manual_collections: true, match: { system: 'NETSUITE', job: 'discover' } },
  { template_id: 'sql.oracle.auth', category: 'auth', version: 1, requires: { secrets: 'not a list' }, options: 'not a list' }
];

// Bridges from secret names: system.bridge.field, or system.field for the
// system's "default" bridge; option values are not fields. `displayNames`
// maps "SYSTEM.bridge" to the server's display name.
function bridgeStatus(names, displayNames = {}) {
  const bridges = new Map();
  for (const name of names) {
    const parts = name.split('.');
    if (parts.length < 2) continue;
    const system = parts[0].toUpperCase();
    const bridge = parts.length === 2 ? 'default' : parts[1];
    const field = parts[parts.length - 1];
    const key = system + '.' + bridge;
    if (!bridges.has(key)) bridges.set(key, { name: bridge, system, display_name: displayNames[key] || system + ' ' + bridge, configured_fields: [] });
    if (!field.startsWith('__')) bridges.get(key).configured_fields.push(field);
  }
  return [...bridges.values()];
}

module.exports = { TEMPLATES, bridgeStatus };
