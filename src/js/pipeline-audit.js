// The pipeline audit trail: a pipeline's write records with the rows before
// and after, reverts after a staleness check, deletions, and the
// write-operations dashboard across all pipelines with rollbacks.
(function () {
  'use strict';

  var esc = VelkUtils.escapeHtml;

  function $(id) { return document.getElementById(id); }

  var errorText = VelkUtils.errorText;

  var list = VelkUtils.asList;
  function count(value) { return Number(value) || 0; }

  function pill(label, color) {
    return '<span class="audit-pill" style="background:' + color + '">' + esc(label) + '</span>';
  }

  function statePill(reverted) {
    return reverted ? pill('reverted', '#6c757d') : pill('active', '#28a745');
  }

  function chip(html) { return '<span class="audit-chip">' + html + '</span>'; }

  // ---- pure parts (the page tests call them alone)

  // The whole number at the start of a days answer; null unless at least 1.
  function parseDays(answer) {
    var days = parseInt(String(answer), 10);
    return isNaN(days) || days < 1 ? null : days;
  }

  // Now minus `days` calendar days in local time, as encoded ISO UTC text.
  function cutoff(days, now) {
    var date = new Date(now === undefined ? Date.now() : now);
    date.setDate(date.getDate() - days);
    return encodeURIComponent(date.toISOString());
  }

  function staleBlock(report) {
    var text = '--- WARNING: Data has been modified since this pipeline ran! ---\n\n';
    var warnings = list(report.warnings);
    if (warnings.length) text += warnings.join('\n') + '\n\n';
    if (report.summary) {
      var s = report.summary;
      text += 'Status: ' + count(s.unchanged) + ' unchanged, ' + count(s.modified) + ' modified, ' +
        count(s.missing) + ' missing\n\n';
    }
    return text + 'Rolling back may overwrite changes made after the pipeline ran.';
  }

  function revertConfirmText(report) {
    report = report || {};
    return 'Are you sure you want to revert this operation? This will modify the database to undo the original write.\n\n' +
      'Note: Rollback may not fully restore all affected data to its original state.\n\n' +
      (report.stale ? staleBlock(report) : '');
  }

  function rollbackConfirmText(report) {
    report = report || {};
    return 'Are you sure you want to rollback this operation?\n\n' +
      'Note: Rollback may not fully restore all affected data to its original state, especially if data was updated after the pipeline ran.\n\n' +
      (report.stale ? staleBlock(report) + '\nDo you want to proceed with the rollback anyway?' : '');
  }

  // The force question of a run rollback refused as stale; the refusal's
  // detail comes as the error's JSON text.
  function runForceText(message) {
    var detail = null;
    try { detail = JSON.parse(String(message)); } catch (e) { detail = null; }
    var text = 'Some data has been modified since the pipeline ran.\n\n' +
      'Note: Rollback may not fully restore all affected data to its original state.\n\n';
    var entries = detail && typeof detail === 'object' ? list(detail.entries) : [];
    if (entries.length) {
      entries.forEach(function (e) {
        e = e || {};
        var summary = (e.staleness && e.staleness.summary) || {};
        var modified = count(summary.modified);
        var missing = count(summary.missing);
        if (modified > 0 || missing > 0) {
          text += '- ' + (e.step_name || 'step') + ' (' + e.operation + '): ' + modified + ' modified, ' + missing + ' missing\n';
        }
      });
      text += '\n';
    }
    return text + 'Do you want to force rollback all operations anyway?';
  }

  // Groups dashboard entries by run, in the order of each run's first entry;
  // entries without a run id share one group.
  function groupRuns(entries) {
    var groups = [];
    var byRun = new Map();
    VelkUtils.listFrom(entries).forEach(function (e) {
      var runId = e.run_id == null ? '' : String(e.run_id);
      var group = byRun.get(runId);
      if (!group) {
        group = {
          runId: runId, pipelineId: e.pipeline_id, pipelineName: e.pipeline_name || e.pipeline_id,
          runStatus: e.run_status, runStartedAt: e.run_started_at, entries: [], creates: 0, updates: 0, deletes: 0
        };
        byRun.set(runId, group);
        groups.push(group);
      }
      group.entries.push(e);
      var rows = count(e.affected_row_count);
      if (e.operation === 'create' || e.operation === 'insert') group.creates += rows;
      else if (e.operation === 'update') group.updates += rows;
      else if (e.operation === 'delete') group.deletes += rows;
    });
    return groups;
  }

  function allReverted(group) {
    return group.entries.every(function (e) { return e.reverted === true; });
  }

  var OPERATION_FILTERS = [['', 'All operations'], ['create', 'Create'], ['update', 'Update'], ['delete', 'Delete']];
  var STATUS_FILTERS = [['', 'All statuses'], ['false', 'Active'], ['true', 'Reverted']];

  function options(table, chosen) {
    return table.map(function (o) {
      return '<option value="' + o[0] + '"' + (o[0] === chosen ? ' selected' : '') + '>' + o[1] + '</option>';
    }).join('');
  }

  class PipelineAuditManager {
    constructor(parent) {
      this.parent = parent;
      this.api = parent ? parent.api : null;
      this._dashboardExpandedRuns = new Set();
      // Flows that a second press must not start again.
      this._busy = new Set();
    }

    _isAdmin() { return !!(this.parent && this.parent.isAdmin && this.parent.isAdmin()); }

    // Each card draws only the newest of its loads, and only while the page
    // still holds this audit's Pipelines manager.
    _draw(card) { return this.parent._drawToken(card); }

    _mayDraw(card, token) { return this.parent._mayDraw(card, token); }

    _live() { return window.pipelinesManager === this.parent; }

    _base(pipelineId) { return '/api/pipelines/' + VelkUtils.pathSegment(pipelineId) + '/audit'; }

    // One flow per key at a time. What a flow does after an answer (a
    // question, a notice, a redraw) belongs to the sign-in it began in:
    // at.on() says whether that still lasts, and at.redraw(draw) draws
    // through the audit of the Pipelines manager holding the area then,
    // which the header's refresh may have made since.
    async _once(key, flow) {
      if (this._busy.has(key)) return;
      this._busy.add(key);
      var done = VelkUtils.signIn();
      var at = {
        on: function () { return done.current(); },
        redraw: function (draw) {
          var manager = done.current() ? window.pipelinesManager : null;
          return manager && manager.audit ? draw(manager.audit) : undefined;
        }
      };
      try {
        await flow(at);
      } finally {
        this._busy.delete(key);
      }
    }

    // ---- the trail

    async showAuditTrail(pipelineId) {
      if (!this._live()) return;
      this.parent._showSection('pipeline-audit-section');
      var container = $('pipeline-audit');
      var seq = this._draw('audit');
      container.innerHTML = '<p class="text-muted">Loading audit trail...</p>';
      var trail, stats;
      try {
        var base = this._base(pipelineId);
        var both = await Promise.all([this.api.request(base + '?limit=100'), this.api.request(base + '/stats')]);
        trail = both[0] || {};
        stats = both[1] || {};
      } catch (e) {
        if (this._mayDraw('audit', seq)) container.innerHTML = '<p class="error-message">Failed to load audit trail: ' + esc(errorText(e)) + '</p>';
        return;
      }
      if (!this._mayDraw('audit', seq)) return;
      var pid = esc(pipelineId);
      var entries = VelkUtils.listFrom(trail.entries);
      var html = '<div class="audit-heading"><h4>Audit Trail</h4>' +
        '<button type="button" class="btn-secondary btn-sm back-to-pipeline-btn" data-pipeline-id="' + pid + '">Back to Pipeline</button></div>' +
        '<div class="audit-chips">' + chip('Entries: ' + esc(count(stats.entry_count))) +
        chip('Total Rows Stored: ' + esc(count(stats.total_rows_stored))) +
        (stats.oldest_entry ? chip('Oldest: ' + esc(VelkUtils.formatTimestamp(stats.oldest_entry))) : '') +
        (this._isAdmin() ? '<button type="button" class="btn-danger btn-sm delete-old-audit-btn" data-pipeline-id="' + pid + '">Delete Old Entries</button>' : '') +
        '</div>';
      if (!entries.length) {
        html += '<p class="text-muted">No audit trail entries yet. Entries are created when pipeline write operations execute.</p>';
      } else {
        html += '<div class="audit-table-box"><table class="audit-table"><thead><tr><th>Date</th><th>Operation</th><th>Step</th>' +
          '<th>Collection</th><th>Rows</th><th>Status</th><th>Actions</th></tr></thead><tbody>' +
          entries.map(function (e) {
            e = e || {};
            return '<tr><td>' + esc(VelkUtils.formatTimestamp(e.created_at)) + '</td><td>' + VelkUtils.operationBadge(e.operation) +
              '</td><td><code>' + esc(e.step_name) + '</code></td><td>' + esc(e.target_collection || '-') + '</td><td>' +
              esc(e.affected_row_count) + '</td><td>' + statePill(e.reverted) + '</td><td>' +
              '<button type="button" class="btn-secondary btn-sm view-audit-detail-btn" data-pipeline-id="' + pid +
              '" data-audit-id="' + esc(e.audit_id) + '">View</button></td></tr>';
          }).join('') + '</tbody></table></div>';
      }
      container.innerHTML = html;
    }

    // ---- an entry's detail (from the trail or the dashboard)

    async _drawEntry(pipelineId, auditId, fromDashboard) {
      if (!this._live()) return;
      var container = $(fromDashboard ? 'pipeline-write-dashboard' : 'pipeline-audit');
      var card = fromDashboard ? 'dashboard' : 'audit';
      var seq = this._draw(card);
      var newest = function (self) { return self._mayDraw(card, seq); };
      container.innerHTML = '<p class="text-muted">Loading audit entry...</p>';
      var entry;
      try {
        entry = (await this.api.request(this._base(pipelineId) + '/' + VelkUtils.pathSegment(auditId))) || {};
      } catch (e) {
        if (newest(this)) container.innerHTML = '<p class="error-message">Failed to load audit entry: ' + esc(errorText(e)) + '</p>';
        return;
      }
      if (!newest(this)) return;
      var pid = esc(pipelineId);
      var aid = esc(entry.audit_id === undefined ? auditId : entry.audit_id);
      var before = list(entry.rows_before);
      var after = list(entry.rows_after);
      var back = fromDashboard
        ? '<button type="button" class="btn-secondary btn-sm back-to-dashboard-btn">Back to Dashboard</button>'
        : '<button type="button" class="btn-secondary btn-sm back-to-audit-btn" data-pipeline-id="' + pid + '">Back to Audit Trail</button>';
      var html = '<div class="audit-heading"><h4>Audit Entry #' + aid + '</h4>' + back + '</div>' +
        '<div class="audit-chips">' + chip('Operation: ' + VelkUtils.operationBadge(entry.operation)) +
        chip('Step: ' + esc(entry.step_name)) + chip('Collection: ' + esc(entry.target_collection || '-')) +
        chip('Bridge: ' + esc(entry.target_bridge || '-')) + chip('Rows Affected: ' + esc(entry.affected_row_count)) +
        chip('Date: ' + esc(VelkUtils.formatTimestamp(entry.created_at))) +
        (entry.reverted ? '<span class="audit-chip audit-chip-grey">Reverted by: ' + esc(entry.reverted_by || '-') + ' at ' +
          esc(VelkUtils.formatTimestamp(entry.reverted_at)) + '</span>' : '') + '</div>' +
        '<div class="audit-columns"><div class="audit-column"><h5 style="color:#dc3545">Before (' + before.length + ' rows)</h5>' +
        (before.length ? VelkUtils.renderDiffTable('Rows before write', before, 'rgba(220,53,69,0.1)', '#dc3545')
          : '<p class="text-muted">No data (new records or unavailable)</p>') + '</div>' +
        '<div class="audit-column"><h5 style="color:#28a745">After (' + after.length + ' rows)</h5>' +
        (after.length ? VelkUtils.renderDiffTable('Rows after write', after, 'rgba(40,167,69,0.1)', '#28a745')
          : '<p class="text-muted">No data (deleted records or unavailable)</p>') + '</div></div>';
      if (this._isAdmin()) {
        var ids = ' data-pipeline-id="' + pid + '" data-audit-id="' + aid + '"';
        html += '<div class="audit-actions">';
        if (fromDashboard) {
          if (!entry.reverted) html += '<button type="button" class="btn-primary btn-sm dashboard-revert-btn"' + ids + '>Rollback This Operation</button>';
        } else {
          if (!entry.reverted) html += '<button type="button" class="btn-primary btn-sm revert-audit-btn"' + ids + '>Revert This Operation</button>';
          html += '<button type="button" class="btn-danger btn-sm delete-audit-entry-btn"' + ids + '>Delete Entry</button>';
        }
        html += '</div>';
      }
      container.innerHTML = html;
    }

    showAuditDetail(pipelineId, auditId) {
      if (!this._live()) return undefined;
      this.parent._showSection('pipeline-audit-section');
      return this._drawEntry(pipelineId, auditId, false);
    }

    showAuditDetailFromDashboard(pipelineId, auditId) {
      if (!this._live()) return undefined;
      this.parent._showSection('pipeline-write-dashboard-section');
      return this._drawEntry(pipelineId, auditId, true);
    }

    // ---- changes from the trail

    revertAuditEntry(pipelineId, auditId) {
      var self = this;
      var again = function (audit) { return audit.showAuditDetail(pipelineId, auditId); };
      return this._once('revert', async function (at) {
        try {
          var path = self._base(pipelineId) + '/' + VelkUtils.pathSegment(auditId);
          var report = (await self.api.request(path + '/check-staleness', { method: 'POST' })) || {};
          if (!at.on()) return;
          if (report.already_reverted) {
            window.alert('This operation has already been reverted.');
            await at.redraw(again);
            return;
          }
          if (!window.confirm(revertConfirmText(report))) return;
          var answer = await self.api.request(path + '/revert' + (report.stale ? '?force=true' : ''), { method: 'POST' });
          if (!at.on()) return;
          window.alert((answer && answer.message) || 'Operation reverted successfully');
          await at.redraw(again);
        } catch (e) {
          if (at.on()) window.alert('Revert failed: ' + errorText(e));
        }
      });
    }

    deleteAuditEntry(pipelineId, auditId) {
      var self = this;
      return this._once('delete-entry', async function (at) {
        if (!window.confirm('Delete this audit trail entry? This cannot be undone.')) return;
        try {
          await self.api.request(self._base(pipelineId) + '/' + VelkUtils.pathSegment(auditId), { method: 'DELETE' });
        } catch (e) {
          if (at.on()) window.alert('Delete failed: ' + errorText(e));
          return;
        }
        await at.redraw(function (audit) { return audit.showAuditTrail(pipelineId); });
      });
    }

    _askDays() {
      var answer = window.prompt('Delete audit entries older than how many days?', '90');
      if (answer === null || answer === '') return null;
      var days = parseDays(answer);
      if (days === null) window.alert('Please enter a valid number of days');
      return days;
    }

    deleteOldAuditEntries(pipelineId) {
      var self = this;
      return this._once('delete-old', async function (at) {
        var days = self._askDays();
        if (days === null) return;
        if (!window.confirm('Delete all audit entries older than ' + days + ' days?')) return;
        try {
          var answer = await self.api.request(self._base(pipelineId) + '?before_date=' + cutoff(days), { method: 'DELETE' });
          if (!at.on()) return;
          window.alert('Deleted ' + count(answer && answer.deleted_count) + ' audit entries');
        } catch (e) {
          if (at.on()) window.alert('Delete failed: ' + errorText(e));
          return;
        }
        await at.redraw(function (audit) { return audit.showAuditTrail(pipelineId); });
      });
    }

    // ---- the dashboard

    dashboardQuery(operation, reverted) {
      var q = '/api/pipelines/audit/dashboard?limit=200';
      if (operation) q += '&operation=' + encodeURIComponent(operation);
      if (reverted === 'true' || reverted === 'false' || reverted === true || reverted === false) q += '&reverted=' + String(reverted);
      return q;
    }

    async showWriteOpsDashboard(operation, reverted) {
      operation = operation || '';
      reverted = reverted === undefined || reverted === null ? '' : String(reverted);
      if (!this._live()) return;
      this.parent._showSection('pipeline-write-dashboard-section');
      var container = $('pipeline-write-dashboard');
      var seq = this._draw('dashboard');
      container.innerHTML = '<p class="text-muted">Loading write operations dashboard...</p>';
      var answer;
      try {
        answer = (await this.api.request(this.dashboardQuery(operation, reverted))) || {};
      } catch (e) {
        if (this._mayDraw('dashboard', seq)) container.innerHTML = '<p class="error-message">Failed to load dashboard: ' + esc(errorText(e)) + '</p>';
        return;
      }
      if (!this._mayDraw('dashboard', seq)) return;
      var summary = answer.summary || {};
      var groups = groupRuns(answer.entries);
      var expanded = this._dashboardExpandedRuns;
      var open = groups.filter(function (g) { return g.runId !== '' && expanded.has(g.runId); });
      // The first run is open on a first visit and whenever every run was closed.
      if (!open.length) {
        var first = groups.find(function (g) { return g.runId !== ''; });
        if (first) expanded.add(first.runId);
      }
      var admin = this._isAdmin();
      var tile = function (value, label, color) {
        return '<div class="audit-tile"><div class="audit-tile-value" style="color:' + color + '">' + esc(count(value)) +
          '</div><div class="audit-tile-label">' + label + '</div></div>';
      };
      var html = '<div class="audit-heading"><h4>Write Operations Dashboard</h4><div>' +
        (admin ? '<button type="button" id="dashboard-bulk-delete-btn" class="btn-danger btn-sm">Delete Records</button> ' : '') +
        '<button type="button" class="btn-secondary btn-sm back-to-list-btn">Back to Pipelines</button></div></div>' +
        '<div class="audit-tiles">' + tile(summary.total_creates, 'Created', '#28a745') + tile(summary.total_updates, 'Updated', '#ffc107') +
        tile(summary.total_deletes, 'Deleted', '#dc3545') + tile(summary.total_reverted, 'Reverted', '#6c757d') + '</div>' +
        '<div class="audit-filters"><select id="dashboard-filter-operation">' + options(OPERATION_FILTERS, operation) + '</select>' +
        '<select id="dashboard-filter-reverted">' + options(STATUS_FILTERS, reverted) + '</select></div>';
      if (!groups.length) {
        html += '<p class="text-muted">No write operations recorded yet.</p>';
      } else {
        html += groups.map(function (g) {
          // A group without a run id cannot be toggled or rolled back as a run.
          var noRun = g.runId === '';
          var isOpen = noRun || expanded.has(g.runId);
          var reverted = allReverted(g);
          var rid = esc(g.runId);
          var head = '<div class="dashboard-run-header' + (noRun ? '' : ' dashboard-run-toggle') + '"' +
            (noRun ? '' : ' data-run-id="' + rid + '"') + '>' +
            (noRun ? '' : '<span class="audit-arrow">' + (isOpen ? '\u25BC' : '\u25B6') + '</span> ') +
            '<strong>' + esc(g.pipelineName) + '</strong> ' + (g.runStatus ? VelkUtils.statusBadge(g.runStatus) + ' ' : '') +
            (g.creates > 0 ? '<span style="color:#28a745">+' + g.creates + '</span> ' : '') +
            (g.updates > 0 ? '<span style="color:#ffc107">~' + g.updates + '</span> ' : '') +
            (g.deletes > 0 ? '<span style="color:#dc3545">-' + g.deletes + '</span> ' : '') +
            (reverted ? '<span style="color:#6c757d">(all reverted)</span> ' : '') +
            '<span class="dashboard-run-right"><span class="text-muted">' + esc(VelkUtils.formatTimestamp(g.runStartedAt)) + '</span>' +
            (admin && !reverted && !noRun ? ' <button type="button" class="btn-danger btn-sm dashboard-rollback-run-btn" data-run-id="' + rid + '">Rollback Run</button>' : '') +
            '</span></div>';
          if (!isOpen) return '<div class="dashboard-run">' + head + '</div>';
          var body = '<div class="audit-table-box"><table class="audit-table"><thead><tr><th>Operation</th><th>Step</th><th>Collection</th>' +
            '<th>Rows</th><th>Status</th><th>Actions</th></tr></thead><tbody>' + g.entries.map(function (e) {
              var ids = ' data-pipeline-id="' + esc(e.pipeline_id) + '" data-audit-id="' + esc(e.audit_id) + '"';
              return '<tr><td>' + VelkUtils.operationBadge(e.operation) + '</td><td>' + esc(e.step_name || '-') + '</td><td>' +
                esc(e.target_collection || '-') + '</td><td>' + esc(e.affected_row_count) + '</td><td>' + statePill(e.reverted) + '</td><td>' +
                '<button type="button" class="btn-secondary btn-sm dashboard-view-audit-btn"' + ids + '>View</button>' +
                (admin && !e.reverted ? ' <button type="button" class="btn-primary btn-sm dashboard-revert-btn"' + ids + '>Rollback</button>' : '') +
                '</td></tr>';
            }).join('') + '</tbody></table></div>';
          return '<div class="dashboard-run">' + head + body + '</div>';
        }).join('');
      }
      container.innerHTML = html;
    }

    _filterValues() {
      var op = $('dashboard-filter-operation');
      var status = $('dashboard-filter-reverted');
      return [op ? op.value : '', status ? status.value : ''];
    }

    handleDashboardToggle(runId) {
      var id = String(runId);
      if (id === '') return undefined;
      if (this._dashboardExpandedRuns.has(id)) this._dashboardExpandedRuns.delete(id);
      else this._dashboardExpandedRuns.add(id);
      var f = this._filterValues();
      return this.showWriteOpsDashboard(f[0], f[1]);
    }

    handleDashboardFilterChange() {
      var f = this._filterValues();
      return this.showWriteOpsDashboard(f[0], f[1]);
    }

    // Buttons are found by their data values, never by a selector built from them.
    _findButton(cls, key, value) {
      var buttons = document.querySelectorAll('#pipeline-write-dashboard .' + cls);
      for (var i = 0; i < buttons.length; i++) {
        if (buttons[i].dataset[key] === String(value)) return buttons[i];
      }
      return null;
    }

    rollbackFromDashboard(pipelineId, auditId) {
      var self = this;
      var dashboard = function (audit) { return audit.showWriteOpsDashboard(); };
      return this._once('rollback-entry:' + auditId, async function (at) {
        var button = self._findButton('dashboard-revert-btn', 'auditId', auditId);
        var restore = function () {
          if (!button) return;
          button.disabled = false;
          button.textContent = 'Rollback';
        };
        if (button) {
          button.disabled = true;
          button.textContent = 'Checking...';
        }
        try {
          var path = self._base(pipelineId) + '/' + VelkUtils.pathSegment(auditId);
          var report = (await self.api.request(path + '/check-staleness', { method: 'POST' })) || {};
          if (!at.on()) return;
          if (report.already_reverted) {
            window.alert('This operation has already been reverted.');
            await at.redraw(dashboard);
            return;
          }
          if (!window.confirm(rollbackConfirmText(report))) {
            restore();
            return;
          }
          var answer = await self.api.request(path + '/revert?force=true', { method: 'POST' });
          if (!at.on()) return;
          window.alert((answer && answer.message) || 'Operation reverted successfully');
          await at.redraw(dashboard);
        } catch (e) {
          if (at.on()) window.alert('Rollback failed: ' + errorText(e));
          restore();
        }
      });
    }

    rollbackRun(runId) {
      var self = this;
      var dashboard = function (audit) { return audit.showWriteOpsDashboard(); };
      return this._once('rollback-run:' + runId, async function (at) {
        var button = self._findButton('dashboard-rollback-run-btn', 'runId', runId);
        var set = function (label, disabled) {
          if (!button) return;
          button.disabled = disabled;
          button.textContent = label;
        };
        set('Checking...', true);
        var path;
        try {
          path = '/api/pipelines/audit/revert-run/' + VelkUtils.pathSegment(runId);
          var answer = await self.api.request(path, { method: 'POST' });
          if (!at.on()) return;
          window.alert((answer && answer.message) || 'All operations reverted successfully');
          await at.redraw(dashboard);
          return;
        } catch (e) {
          if (!at.on()) return;
          if (!e || e.status !== 409) {
            window.alert('Rollback failed: ' + errorText(e));
            set('Rollback Run', false);
            return;
          }
          if (!window.confirm(runForceText(e.message))) {
            set('Rollback Run', false);
            return;
          }
        }
        set('Reverting...', true);
        try {
          var forced = await self.api.request(path + '?force=true', { method: 'POST' });
          if (!at.on()) return;
          window.alert((forced && forced.message) || 'Operations reverted');
          await at.redraw(dashboard);
        } catch (e2) {
          if (at.on()) window.alert('Force rollback failed: ' + errorText(e2));
          set('Rollback Run', false);
        }
      });
    }

    bulkDeleteAudit() {
      var self = this;
      return this._once('bulk-delete', async function (at) {
        var choice = window.prompt('Delete audit records:\n\n1 = Delete ALL records\n2 = Delete reverted records only\n' +
          '3 = Delete records older than N days\n\nEnter 1, 2, or 3:', '2');
        if (choice === null || choice === '') return;
        var query;
        var days = null;
        if (choice === '1') {
          if (!window.confirm('Delete ALL audit trail records? This cannot be undone.')) return;
          query = '';
        } else if (choice === '2') {
          if (!window.confirm('Delete all reverted audit records? This cannot be undone.')) return;
          query = '?reverted_only=true';
        } else if (choice === '3') {
          var answer = window.prompt('Delete records older than how many days?', '90');
          if (answer === null || answer === '') return;
          days = parseDays(answer);
          if (days === null) {
            window.alert('Please enter a valid number of days');
            return;
          }
          if (!window.confirm('Delete all audit records older than ' + days + ' days?')) return;
        } else {
          window.alert('Invalid choice');
          return;
        }
        try {
          // A day count past the calendar's range fails here, like every failure of the delete.
          if (days !== null) query = '?before_date=' + cutoff(days);
          var result = await self.api.request('/api/pipelines/audit/bulk-delete' + query, { method: 'DELETE' });
          if (!at.on()) return;
          window.alert('Deleted ' + count(result && result.deleted_count) + ' audit records');
        } catch (e) {
          if (at.on()) window.alert('Delete failed: ' + errorText(e));
          return;
        }
        await at.redraw(function (audit) { return audit.showWriteOpsDashboard(); });
      });
    }
  }

  PipelineAuditManager.parseDays = parseDays;
  PipelineAuditManager.cutoff = cutoff;
  PipelineAuditManager.revertConfirmText = revertConfirmText;
  PipelineAuditManager.rollbackConfirmText = rollbackConfirmText;
  PipelineAuditManager.runForceText = runForceText;
  PipelineAuditManager.groupRuns = groupRuns;
  window.PipelineAuditManager = PipelineAuditManager;
})();
