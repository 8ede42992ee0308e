// The Bridges page: the user's bridges (sets of secrets named after one
// scheme) and the integrations that can be added. Every form is built from
// the system's authentication template; nothing here knows a system.
(function () {
  'use strict';

  var NAME_RULE = /^[a-z0-9_-]+$/;
  var OPTION_PREFIX = '__opt_';
  var listenersInstalled = false;
  // The turns of every Bridges manager: the dialog outlives the manager that
  // opened it when the header's refresh makes the next one.
  var AREA = VelkUtils.turns();

  function current() {
    return window.bridgeManager || null;
  }

  function $(id) {
    return document.getElementById(id);
  }

  var errorText = VelkUtils.errorText;

  function lower(value) {
    return String(value === null || value === undefined ? '' : value).toLowerCase();
  }

  var asList = VelkUtils.asList;
  var records = VelkUtils.listFrom;

  // The secret list answers names only: `secrets`, or the answer itself.
  function secretNames(answer) {
    var list = Array.isArray(answer) ? answer : (answer && Array.isArray(answer.secrets) ? answer.secrets : []);
    return list.filter(function (name) { return typeof name === 'string'; });
  }

  function isAuth(template) {
    return !!template && template.category === 'auth';
  }

  function matchSystem(template) {
    var match = template && template.match;
    return match && typeof match === 'object' && match.system ? String(match.system) : null;
  }

  // The system a template id names: the second part of a dotted id, else the
  // first part of a slashed one.
  function systemFromId(templateId) {
    var id = String(templateId || '');
    if (id.indexOf('.') !== -1) {
      var second = id.split('.')[1];
      return second ? second.toUpperCase() : null;
    }
    if (id.indexOf('/') !== -1) {
      var first = id.split('/')[0];
      return first ? first.toUpperCase() : null;
    }
    return null;
  }

  function labelOf(field) {
    return String(field).split('_').map(function (word) {
      return word.charAt(0).toUpperCase() + word.slice(1);
    }).join(' ');
  }

  function typeOf(field) {
    var name = lower(field);
    if (/password|token|secret|key/.test(name)) return 'password';
    // Only a whole word: report_path or export_dir hold text, and a number
    // input would empty them.
    if (name.split('_').indexOf('port') !== -1) return 'number';
    if (/json|credentials/.test(name)) return 'textarea';
    return 'text';
  }

  function systemsOf(templates) {
    var seen = {};
    asList(templates).forEach(function (t) {
      if (!isAuth(t)) return;
      var fromMatch = matchSystem(t);
      if (fromMatch) seen[fromMatch.toUpperCase()] = true;
      var fromId = systemFromId(t.template_id);
      if (fromId) seen[fromId] = true;
    });
    return Object.keys(seen).sort();
  }

  function authTemplateOf(templates, systemId) {
    var list = asList(templates).filter(isAuth);
    var system = String(systemId || '').toUpperCase();
    var found = list.find(function (t) { var s = matchSystem(t); return s !== null && s.toUpperCase() === system; }) ||
      list.find(function (t) { return String(t.template_id || '').toUpperCase().indexOf(system + '/') === 0; }) ||
      list.find(function (t) {
        var id = String(t.template_id || '');
        return id.indexOf('.') !== -1 && systemFromId(id) === system;
      });
    return found || null;
  }

  // The choice of an option: the one named in `selected`, else the first.
  function chosenChoice(option, selected) {
    var choices = records(option && option.choices);
    var wanted = selected && option ? selected[option.id] : undefined;
    return choices.find(function (c) { return c && c.id === wanted; }) || choices[0] || null;
  }

  function fieldsOf(template, selectedOptions) {
    var fields = {};
    if (!template || !template.requires || typeof template.requires !== 'object') return fields;
    var secrets = records(template.requires.secrets);
    var allowed = [];
    records(template.options).forEach(function (option) {
      var choice = chosenChoice(option, selectedOptions);
      if (choice) allowed = allowed.concat(asList(choice.secrets));
    });
    secrets.forEach(function (secret) {
      if (!secret || secret.key === undefined || secret.key === null) return;
      var key = String(secret.key);
      var field = key.slice(key.lastIndexOf('.') + 1);
      if (field === '' || field.indexOf('__') === 0) return;
      if (allowed.length > 0 && allowed.indexOf(key) === -1) return;
      if (Object.prototype.hasOwnProperty.call(fields, field)) return;
      var label = labelOf(field);
      fields[field] = {
        label: label,
        placeholder: 'Enter ' + label,
        type: typeOf(field),
        required: !secret.optional,
        default: secret.default,
        help: secret.help === undefined || secret.help === null ? null : secret.help
      };
    });
    return fields;
  }

  function prefixOf(systemId, bridgeName) {
    return lower(systemId) + '.' + lower(bridgeName) + '.';
  }

  // [[secret name, value]]: filled fields, then options. On an edit an
  // option is written only once the user picked one of its choices: values
  // are never read back, and an unasked write would switch the bridge's method.
  function namesToWrite(spec) {
    var prefix = lower(spec.system) + '.' + spec.bridgeName + '.';
    var out = [];
    asList(spec.fields).forEach(function (entry) {
      if (entry[1] !== '' && entry[1] !== null && entry[1] !== undefined) out.push([prefix + entry[0], entry[1]]);
    });
    asList(spec.options).forEach(function (option) {
      if (!option.value) return;
      if (spec.editing && !option.touched) return;
      out.push([prefix + OPTION_PREFIX + option.id, option.value]);
    });
    return out;
  }

  // Every listed name of the bridge (for "default" also the two-part names of
  // the system); when none is listed, the names of its configured fields.
  function namesToDelete(systemId, bridgeName, listed, configuredFields) {
    var system = lower(systemId);
    var prefix = prefixOf(systemId, bridgeName);
    var isDefault = bridgeName === 'default';
    var names = asList(listed).filter(function (name) {
      var text = lower(name);
      if (text.indexOf(prefix) === 0) return true;
      if (!isDefault) return false;
      var parts = text.split('.');
      return parts.length === 2 && parts[0] === system && parts[1] !== '';
    }).map(String);
    if (names.length > 0) return names;
    return asList(configuredFields).map(function (field) {
      return isDefault ? system + '.' + field : system + '.' + bridgeName + '.' + field;
    });
  }

  // System names compare without regard to case.
  function sameSystem(a, b) {
    return lower(a) === lower(b);
  }

  function isConfigured(systemId, names) {
    var prefix = lower(systemId) + '.';
    return asList(names).some(function (name) { return lower(name).indexOf(prefix) === 0; });
  }

  // `match`, `requires` and `options` may come as JSON text.
  function parseTemplates(templates, keys) {
    return asList(templates).map(function (t) {
      if (!t || typeof t !== 'object') return t;
      var copy = Object.assign({}, t);
      keys.forEach(function (key) {
        if (typeof copy[key] !== 'string') return;
        try {
          copy[key] = JSON.parse(copy[key]);
        } catch (e) {
          console.warn('Failed to parse ' + key + ' for', t.template_id);
        }
      });
      return copy;
    });
  }

  function installListeners() {
    if (listenersInstalled) return;
    listenersInstalled = true;

    document.addEventListener('click', function (event) {
      var manager = current();
      if (!manager) return;
      var target = event.target;
      var view = $('view-secrets');
      var modal = $('bridge-modal');
      if (target === modal) return manager.closeModal();
      if (target.closest('#bridge-modal-close') || target.closest('#bridge-cancel-btn')) return manager.closeModal();
      var choice = target.closest('.bridge-choice');
      if (choice && modal.contains(choice)) return manager.selectChoice(choice);
      if (!view || !view.contains(target)) return;
      if (target.closest('#add-bridge-btn')) return manager.addBridge();
      var edit = target.closest('.bridge-edit-btn');
      if (edit) return manager.editBridge(edit.dataset.system, edit.dataset.name);
      var del = target.closest('.bridge-delete-btn');
      if (del) return manager.deleteBridge(del.dataset.system, del.dataset.name);
      var card = target.closest('.integration-card');
      if (card) return manager.showBridgeModal(card.dataset.system);
    });

    $('bridge-form').addEventListener('submit', function (event) {
      event.preventDefault();
      var manager = current();
      if (manager) manager.saveBridge(event);
    });

    $('integration-search').addEventListener('input', function (event) {
      var manager = current();
      if (manager) manager.filterIntegrations(event.target.value);
    });
  }

  class BridgeManager {
    constructor(api) {
      this.api = api;
      this.templates = [];
      this.configuredSecrets = [];
      this.currentModal = null;
      this.selectedOptions = {};
      this.listenersSetup = false;
      this._lastLoaded = 0;
      this._cacheTTL = 300000;
      this._templatesError = null;
      var self = this;
      this._turns = AREA.owned(function () { return self._isCurrent(); });
    }

    static getAvailableSystems(templates) { return systemsOf(templates); }
    static findAuthTemplate(templates, systemId) { return authTemplateOf(templates, systemId); }
    static generateSecretsMapFromTemplate(template, selectedOptions) { return fieldsOf(template, selectedOptions); }
    static secretNamesToWrite(spec) { return namesToWrite(spec); }
    static secretNamesToDelete(systemId, bridgeName, listed, configuredFields) {
      return namesToDelete(systemId, bridgeName, listed, configuredFields);
    }
    static isSystemConfigured(systemId, names) { return isConfigured(systemId, names); }
    static parseTemplates(templates, keys) { return parseTemplates(templates, keys); }
    static sameSystem(a, b) { return sameSystem(a, b); }

    // An answer for a manager that the page shell has since replaced, or for
    // a page that no longer holds the area, draws nothing.
    _isCurrent() {
      return window.bridgeManager === this && !!document && !!document.getElementById('view-secrets');
    }

    async init() {
      if (this._lastLoaded && Date.now() - this._lastLoaded < this._cacheTTL) return;
      var results = await Promise.allSettled([this.api.getTemplates(), this.api.listSecrets()]);
      var ok = true;
      this._templatesError = null;
      if (results[0].status === 'fulfilled') {
        this.templates = parseTemplates(VelkUtils.listFrom(results[0].value, 'templates'), ['match', 'requires', 'options']);
      } else {
        ok = false;
        this.templates = [];
        this._templatesError = errorText(results[0].reason);
        console.error('Failed to load templates:', this._templatesError);
      }
      if (results[1].status === 'fulfilled') {
        this.configuredSecrets = secretNames(results[1].value);
      } else {
        ok = false;
        this.configuredSecrets = [];
        console.error('Failed to load secrets:', errorText(results[1].reason));
      }
      if (!this._isCurrent()) return;
      installListeners();
      this.listenersSetup = true;
      var drawn = await this.renderBridgesList();
      if (!this._isCurrent()) return;
      this.renderIntegrations();
      if (ok && drawn) this._lastLoaded = Date.now();
    }

    invalidate() {
      this._lastLoaded = 0;
    }

    // The session ended: nothing under way draws any more.
    reset() {
      this._turns.reset();
      this.currentModal = null;
      this.selectedOptions = {};
    }

    getAvailableSystems() { return systemsOf(this.templates); }
    findAuthTemplate(systemId) { return authTemplateOf(this.templates, systemId); }
    generateSecretsMapFromTemplate(template, selectedOptions) { return fieldsOf(template, selectedOptions); }

    getSystemInfo(systemId) {
      var template = this.findAuthTemplate(systemId);
      var described = template && template.template_description ? String(template.template_description) : null;
      return {
        name: described || String(systemId),
        description: (described || String(systemId)) + ' integration',
        secrets: fieldsOf(template, {})
      };
    }

    async _loadBridges() {
      return VelkUtils.listFrom(await this.api.request('/api/bridges/status'), 'bridges');
    }

    // Draws the bridges list; false when the status could not be loaded.
    async renderBridgesList() {
      var list = $('bridges-list');
      var esc = VelkUtils.escapeHtml;
      // Only the newest render draws: an older status answer is dropped.
      var turn = this._turns.next('list');
      list.innerHTML = VelkUtils.skeleton(2);
      var bridges;
      try {
        bridges = await this._loadBridges();
      } catch (e) {
        console.error('Failed to load bridges:', errorText(e));
        if (turn.current()) list.innerHTML = '<p class="error-message">Failed to load bridges: ' + esc(errorText(e)) + '</p>';
        return false;
      }
      if (!turn.current()) return false;
      try {
        if (bridges.length === 0) {
          list.innerHTML = '<p class="text-muted">No bridges configured. Add one from the integrations below.</p>';
          return true;
        }
        var self = this;
        list.innerHTML = bridges.map(function (bridge) {
          var info = self.getSystemInfo(bridge.system);
          var where = info.name + (bridge.name === 'default' ? '' : ' \u2022 ' + bridge.name);
          var fields = asList(bridge.configured_fields).map(function (field) {
            return '<div class="bridge-field">' + esc(labelOf(field)) + ' configured</div>';
          }).join('');
          return '<div class="bridge-card">' +
            '<div class="bridge-card-title">' + esc(bridge.display_name) + '</div>' +
            '<div class="bridge-card-system">' + esc(where) + '</div>' +
            '<div class="bridge-card-status">\u25CF Connected</div>' +
            '<div class="bridge-card-fields">' + fields + '</div>' +
            '<div class="bridge-card-actions">' +
            '<button type="button" class="btn-secondary btn-sm bridge-edit-btn" data-system="' + esc(bridge.system) +
            '" data-name="' + esc(bridge.name) + '">Edit</button>' +
            '<button type="button" class="btn-danger btn-sm bridge-delete-btn" data-system="' + esc(bridge.system) +
            '" data-name="' + esc(bridge.name) + '">Delete</button>' +
            '</div></div>';
        }).join('');
        return true;
      } catch (e) {
        list.innerHTML = '<p class="error-message">Failed to load bridges: ' + esc(errorText(e)) + '</p>';
        return false;
      }
    }

    renderIntegrations() {
      var list = $('integrations-list');
      var esc = VelkUtils.escapeHtml;
      if (this._templatesError !== null) {
        list.innerHTML = '<p class="error-message">Failed to load templates: ' + esc(this._templatesError) + '</p>';
        return;
      }
      var systems = this.getAvailableSystems();
      if (systems.length === 0) {
        list.innerHTML = '<p class="text-muted">No integration templates available. Refresh templates from the Templates tab.</p>';
        return;
      }
      var self = this;
      list.innerHTML = systems.map(function (system) {
        var info = self.getSystemInfo(system);
        var configured = isConfigured(system, self.configuredSecrets);
        return '<div class="integration-card" role="button" tabindex="0" data-system="' + esc(system) + '">' +
          '<div class="integration-name">' + esc(info.name) + '</div>' +
          (configured ? '<div class="integration-configured">\u2713 Configured</div>'
            : '<div class="integration-description">' + esc(info.description) + '</div>') +
          '</div>';
      }).join('');
    }

    filterIntegrations(searchTerm) {
      var term = lower(searchTerm);
      var cards = $('integrations-list').querySelectorAll('.integration-card');
      for (var i = 0; i < cards.length; i++) {
        cards[i].classList.toggle('hidden', lower(cards[i].textContent).indexOf(term) === -1);
      }
    }

    addBridge() {
      var systems = this.getAvailableSystems();
      if (systems.length === 0) {
        window.alert('No integration templates available. Please refresh templates from the Templates tab.');
        return;
      }
      this.showBridgeModal(systems[0]);
    }

    editBridge(systemId, bridgeName) {
      this.showBridgeModal(systemId, bridgeName);
    }

    _options(template) {
      return records(template && template.options).filter(function (option) {
        return records(option.choices).length > 0;
      });
    }

    showBridgeModal(systemId, existingName) {
      if (existingName === undefined) existingName = null;
      var esc = VelkUtils.escapeHtml;
      this.selectedOptions = {};
      var template = this.findAuthTemplate(systemId);
      var info = this.getSystemInfo(systemId);
      var fields = fieldsOf(template, this.selectedOptions);
      if (!template || Object.keys(fields).length === 0) {
        window.alert('No authentication template found for ' + info.name + '. Please ensure templates are loaded.');
        return;
      }
      this.currentModal = systemId;
      this._turns.next('form');
      $('bridge-modal-title').textContent = existingName !== null ? 'Edit ' + info.name : 'Add ' + info.name + ' Bridge';
      $('bridge-description').textContent = info.description;
      $('bridge-system').value = systemId;

      var options = this._options(template).map(function (option, i) {
        var choices = records(option.choices);
        return '<div class="form-group bridge-option" data-option-index="' + i + '">' +
          '<input type="hidden" class="bridge-option-value" name="' + esc(OPTION_PREFIX + option.id) +
          '" value="' + esc(choices[0].id) + '">' +
          '<label>' + esc(option.label) + '</label>' +
          '<div class="segmented-picker">' +
          choices.map(function (choice, j) {
            return '<button type="button" class="bridge-choice' + (j === 0 ? ' active' : '') + '" data-choice-index="' + j + '">' +
              esc(choice && choice.label) + '</button>';
          }).join('') +
          '</div></div>';
      }).join('');
      var editing = existingName !== null;
      var nameField = '<div class="form-group">' +
        '<label for="bridge-name-input">Bridge Name <span class="required-mark">*</span></label>' +
        '<p class="help-text">Unique name (e.g., "production", "staging")</p>' +
        '<input type="text" id="bridge-name-input" name="_bridge_name" placeholder="e.g., production" ' +
        'pattern="[a-z0-9_\\-]+" title="Lowercase letters, numbers, hyphens, and underscores only" required autocomplete="off"' +
        (editing ? ' readonly value="' + esc(existingName) + '"' : '') + '>' +
        '</div>';
      $('bridge-form-fields').innerHTML = options + nameField + '<div id="bridge-secret-fields"></div>';
      this._renderSecretFields(fields);
      $('bridge-modal').classList.remove('hidden');
    }

    _renderSecretFields(fields) {
      var esc = VelkUtils.escapeHtml;
      $('bridge-secret-fields').innerHTML = Object.keys(fields).map(function (name) {
        var f = fields[name];
        var mark = f.required ? ' <span class="required-mark">*</span>' : '';
        var help = f.help !== null && f.help !== undefined && f.help !== '' ? '<p class="help-text">' + esc(f.help) + '</p>' : '';
        var required = f.required ? ' required' : '';
        var control;
        if (f.type === 'textarea') {
          control = '<textarea name="' + esc(name) + '" rows="4" placeholder="' + esc(f.placeholder) + '"' + required +
            ' autocomplete="off" spellcheck="false"></textarea>';
        } else {
          var value = f.default === undefined || f.default === null ? '' : ' value="' + esc(f.default) + '"';
          control = '<input type="' + f.type + '" name="' + esc(name) + '" placeholder="' + esc(f.placeholder) + '"' + value + required +
            ' autocomplete="' + (f.type === 'password' ? 'new-password' : 'off') + '">';
        }
        return '<div class="form-group bridge-secret-field"><label>' + esc(f.label) + mark + '</label>' + help + control + '</div>';
      }).join('');
    }

    // A click on one choice of an option's picker.
    selectChoice(button) {
      var group = button.closest('.bridge-option');
      var template = this.findAuthTemplate($('bridge-system').value);
      if (!group || !template) return;
      var option = this._options(template)[Number(group.dataset.optionIndex)];
      var choice = option ? records(option.choices)[Number(button.dataset.choiceIndex)] : null;
      if (!choice) return;
      var buttons = group.querySelectorAll('.bridge-choice');
      for (var i = 0; i < buttons.length; i++) buttons[i].classList.toggle('active', buttons[i] === button);
      group.querySelector('.bridge-option-value').value = choice.id;
      group.dataset.touched = 'true';
      this.selectedOptions[option.id] = choice.id;
      this._renderSecretFields(fieldsOf(template, this.selectedOptions));
    }

    closeModal() {
      this._turns.end('form');
      $('bridge-modal').classList.add('hidden');
      $('bridge-form').reset();
      $('bridge-form-fields').innerHTML = '';
      this.currentModal = null;
      this.selectedOptions = {};
    }

    async saveBridge(event) {
      if (event && typeof event.preventDefault === 'function') event.preventDefault();
      var nameInput = $('bridge-name-input');
      var bridgeName = nameInput ? nameInput.value : '';
      if (bridgeName === '') {
        window.alert('Bridge name is required');
        return;
      }
      if (!NAME_RULE.test(bridgeName)) {
        window.alert('Bridge name must contain only lowercase letters, numbers, hyphens, and underscores');
        return;
      }
      var systemId = $('bridge-system').value;
      // A save ends in its sign-in, through whichever manager holds the area
      // by then; one that ends after this form was closed (or another
      // opened) leaves the form on screen alone.
      var done = VelkUtils.signIn();
      var own = this._turns.latest('form');
      var form = $('bridge-form');
      var button = form.querySelector('button[type="submit"]');
      button.disabled = true;
      button.textContent = 'Saving...';
      try {
        var fields = [];
        var controls = $('bridge-secret-fields').querySelectorAll('input, textarea');
        for (var i = 0; i < controls.length; i++) fields.push([controls[i].name, controls[i].value]);
        var template = this.findAuthTemplate(systemId);
        var optionDefs = this._options(template);
        var options = Array.prototype.map.call(form.querySelectorAll('.bridge-option'), function (group) {
          var option = optionDefs[Number(group.dataset.optionIndex)] || {};
          return { id: option.id, value: group.querySelector('.bridge-option-value').value, touched: group.dataset.touched === 'true' };
        });
        var writes = namesToWrite({ system: systemId, bridgeName: bridgeName, fields: fields, options: options, editing: nameInput.readOnly });
        var api = this.api;
        await Promise.all(writes.map(function (w) { return api.addSecret(w[0], w[1]); }));
        var listed = null;
        try {
          listed = secretNames(await api.listSecrets());
        } catch (e) {
          console.error('Failed to load secrets:', errorText(e));
        }
        if (!done.current()) return;
        var m = current();
        if (m) {
          m.configuredSecrets = listed || m.configuredSecrets.concat(writes.map(function (w) { return w[0]; }));
          await m.renderBridgesList();
          m.renderIntegrations();
        }
        if (own.open()) (m || this).closeModal();
        window.alert(this.getSystemInfo(systemId).name + ' bridge "' + bridgeName + '" configured successfully!');
      } catch (e) {
        if (done.current()) window.alert('Failed to save bridge: ' + errorText(e));
      } finally {
        button.disabled = false;
        button.textContent = 'Save Bridge';
      }
    }

    async deleteBridge(systemId, bridgeName) {
      var info = this.getSystemInfo(systemId);
      var shown = bridgeName === 'default' ? info.name : info.name + ' (' + bridgeName + ')';
      var yes = await VelkUtils.confirmDialog({
        title: 'Delete Bridge',
        message: 'Delete "' + shown + '" bridge and all its credentials?'
      });
      if (!yes) return;
      var done = VelkUtils.signIn();
      try {
        var bridges = await this._loadBridges();
        var bridge = bridges.find(function (b) {
          return b && sameSystem(b.system, systemId) && b.name === bridgeName;
        });
        if (!bridge) {
          if (done.current()) window.alert('Failed to delete bridge: Bridge not found');
          return;
        }
        var listed = [];
        try {
          listed = secretNames(await this.api.listSecrets());
        } catch (e) {
          console.error('Failed to load secrets:', errorText(e));
        }
        var names = namesToDelete(systemId, bridgeName, listed, bridge.configured_fields);
        var api = this.api;
        var results = await Promise.all(names.map(function (name) {
          return api.deleteSecret(name).then(function () { return null; }, function (e) {
            if (e && e.status === 404) return null;
            console.error('Failed to delete ' + name + ':', errorText(e));
            return errorText(e);
          });
        }));
        var deleted = {};
        names.forEach(function (name, i) { if (results[i] === null) deleted[lower(name)] = true; });
        if (!done.current()) return;
        var m = current();
        if (m) {
          m.configuredSecrets = m.configuredSecrets.filter(function (name) { return !deleted[lower(name)]; });
          await m.renderBridgesList();
          m.renderIntegrations();
        }
        var failure = results.find(function (r) { return r !== null; });
        if (failure !== undefined) window.alert('Failed to delete bridge: ' + failure);
      } catch (e) {
        if (done.current()) window.alert('Failed to delete bridge: ' + errorText(e));
      }
    }
  }

  window.BridgeManager = BridgeManager;
})();
