// Pipeline runs: the start dialog, the run view with its step timeline, the
// approval banner, deciding, cancelling and the two-second poll of a run.
// Its buttons are served by the Pipelines page's delegated listeners.
(function () {
  'use strict';

  var esc = VelkUtils.escapeHtml;
  var TERMINAL = ['completed', 'failed', 'cancelled', 'paused_approval'];
  var ACTIVE = ['running', 'pending', 'paused_approval'];

  function $(id) {
    return document.getElementById(id);
  }

  var errorText = VelkUtils.errorText;

  var isObject = VelkUtils.isRecord;

  function userName(user) {
    return String(user).split('@')[0];
  }

  function shortId(id) {
    return String(id == null ? '' : id).slice(0, 8);
  }

  function chip(text) {
    return '<span class="pipeline-chip">' + text + '</span>';
  }

  var listOf = VelkUtils.listFrom;

  function runPath(pipelineId, tail) {
    return '/api/pipelines/' + VelkUtils.pathSegment(pipelineId) + tail;
  }

  // Epoch milliseconds of a date text, or of Unix seconds.
  function instant(value) {
    return typeof value === 'number' ? value * 1000 : new Date(value).getTime();
  }

  // A status answer's state: its own `status`, else its run's.
  function runState(answer) {
    return answer.status != null ? answer.status : (isObject(answer.run) ? answer.run.status : undefined);
  }

  function acceptList(types) {
    return types.map(function (t) { return '.' + t; }).join(',');
  }

  // The runs of the Pipelines manager that holds the area now: a start,
  // decision or cancel ends there when the header's refresh replaced the
  // manager it was made through, and nowhere once its sign-in `done` ended.
  function runsNow(done) {
    var manager = done.current() ? window.pipelinesManager : null;
    return manager && manager.runs ? manager.runs : null;
  }

  class PipelineRunManager {
    constructor(parent) {
      this.parent = parent;
      this.api = parent ? parent.api : null;
      this.activeRun = null;
      this.pollInterval = null;
      this.expandedSteps = new Set();
      this._approvalInFlight = false;
      // Pipelines whose start or cancel request is under way (double clicks).
      this._starting = new Set();
      this._cancelling = new Set();
      this._tickBusy = false;
    }

    // ---- starting ------------------------------------------------------

    async startPipeline(pipelineId) {
      if (this._starting.has(pipelineId)) return;
      var pipeline = this.parent._find(pipelineId);
      if (!pipeline) {
        window.alert('Pipeline not found');
        return;
      }
      var params = VelkUtils.listFrom(pipeline.parameters);
      var needsFile = pipeline.trigger_type === 'file_upload';
      if (params.length === 0 && !needsFile) {
        await this._startWithoutFile(pipelineId, {});
        return;
      }
      var choice = await this._openStartDialog(pipeline, params, needsFile);
      if (!choice) return;
      if (choice.file) await this._startWithFile(pipelineId, choice.file, choice.inputData);
      else await this._startWithoutFile(pipelineId, choice.inputData);
    }

    _showRunCard(pipelineId) {
      // An earlier run's poll would draw over this start.
      this.stopPolling();
      this.parent.currentPipelineId = pipelineId;
      this.expandedSteps.clear();
      this.parent._showSection('pipeline-run-section');
    }

    async _startWithoutFile(pipelineId, inputData) {
      if (this._starting.has(pipelineId)) return;
      this._starting.add(pipelineId);
      var body = Object.keys(inputData).length ? { input_data: inputData } : {};
      var done = VelkUtils.signIn();
      try {
        await this.api.request(runPath(pipelineId, '/start'), { method: 'POST', body: JSON.stringify(body) });
      } catch (e) {
        if (done.current()) window.alert('Failed to start pipeline: ' + errorText(e));
        return;
      } finally {
        this._starting.delete(pipelineId);
      }
      var runs = runsNow(done);
      if (!runs) return;
      runs._showRunCard(pipelineId);
      runs.startPolling(pipelineId);
      await runs.showRunStatus(pipelineId);
    }

    async _startWithFile(pipelineId, file, inputData) {
      if (this._starting.has(pipelineId)) return;
      this._starting.add(pipelineId);
      this._showRunCard(pipelineId);
      var area = $('pipeline-run-status');
      var done = VelkUtils.signIn();
      var token = this.parent._drawToken('run');
      if (area) {
        area.innerHTML = '<p class="text-muted">\uD83D\uDCCE Uploading ' + esc(file.name) + ' and starting pipeline...</p>';
      }
      try {
        var form = new FormData();
        form.append('file', file, file.name);
        if (Object.keys(inputData).length) form.append('parameters', JSON.stringify(inputData));
        await this.api.requestRaw(runPath(pipelineId, '/upload-and-start'), { method: 'POST', body: form });
      } catch (e) {
        if (area && token.open()) {
          area.innerHTML = '<div class="error-message">Failed to start pipeline: ' + esc(errorText(e)) + '</div>' +
            '<div class="pipeline-actions"><button type="button" class="btn-secondary btn-sm back-to-list-btn">Back</button></div>';
        }
        return;
      } finally {
        this._starting.delete(pipelineId);
      }
      var runs = runsNow(done);
      if (!runs) return;
      runs.startPolling(pipelineId);
      await runs.showRunStatus(pipelineId);
    }

    // The start dialog; answers { file, inputData } or null when dismissed.
    // Its controls are bound here, on the dialog, and go with it.
    _openStartDialog(pipeline, params, needsFile) {
      var old = $('pipeline-start-modal');
      if (old) old.remove();
      var name = pipeline.pipeline_name || pipeline.pipeline_id;
      var html = '<div class="pipeline-start-box" role="dialog" aria-modal="true">' +
        '<h3>Start: ' + esc(name) + '</h3>';
      if (needsFile) {
        html += '<label class="pipeline-start-label">File (required)</label>' +
          '<div id="start-modal-dropzone" class="pipeline-dropzone">' +
          '<div id="start-modal-file-label">Click to select a file, or drag &amp; drop</div>' +
          '<input type="file" id="start-modal-file-input" style="display:none"></div>';
      }
      if (params.length) {
        html += '<label class="pipeline-start-label">Parameters</label>';
        params.forEach(function (p) {
          p = p || {};
          var value = p.default_value == null ? '' : p.default_value;
          html += '<div class="form-group"><label>' + esc(p.name) + (p.required ? ' *' : '') + '</label>' +
            '<input type="text" class="start-modal-param" data-param-name="' + esc(p.name) + '" value="' +
            esc(value) + '" placeholder="' + esc(value) + '"></div>';
        });
      }
      html += '<div class="pipeline-start-buttons">' +
        '<button type="button" id="start-modal-cancel" class="btn-secondary">Cancel</button>' +
        '<button type="button" id="start-modal-submit" class="btn-primary">' + (needsFile ? 'Upload &amp; Run' : 'Start') +
        '</button></div></div>';

      var modal = document.createElement('div');
      modal.id = 'pipeline-start-modal';
      modal.className = 'pipeline-start-modal';
      modal.innerHTML = html;
      document.body.appendChild(modal);

      var selected = null;
      var zone = modal.querySelector('#start-modal-dropzone');
      var input = modal.querySelector('#start-modal-file-input');
      var label = modal.querySelector('#start-modal-file-label');
      var tint = function (on) { if (zone) zone.classList.toggle('pipeline-dropzone-over', on); };
      var select = function (file) {
        if (!file) return;
        selected = file;
        label.innerHTML = '<strong>' + esc(file.name) + '</strong> (' + (file.size / 1024).toFixed(1) + ' KB)' +
          '<div class="text-muted">Click to change</div>';
        zone.classList.remove('pipeline-dropzone-over');
        zone.classList.add('pipeline-dropzone-chosen');
      };

      return new Promise(function (resolve) {
        var close = function (answer) {
          modal.remove();
          resolve(answer);
        };
        modal.addEventListener('click', function (event) {
          if (event.target === modal || event.target.id === 'start-modal-cancel') {
            close(null);
            return;
          }
          if (event.target.id === 'start-modal-submit') {
            if (needsFile && !selected) {
              window.alert('This pipeline requires a file to start.');
              return;
            }
            var inputData = {};
            modal.querySelectorAll('.start-modal-param').forEach(function (el) {
              var value = el.value.trim();
              if (value !== '') inputData[el.getAttribute('data-param-name')] = value;
            });
            close({ file: selected, inputData: inputData });
            return;
          }
          if (zone && zone.contains(event.target) && event.target !== input) input.click();
        });
        if (!zone) return;
        input.addEventListener('change', function () { select(input.files && input.files[0]); });
        zone.addEventListener('dragover', function (event) {
          event.preventDefault();
          tint(true);
        });
        zone.addEventListener('dragleave', function (event) {
          if (zone.contains(event.relatedTarget)) return;
          if (!selected) tint(false);
        });
        zone.addEventListener('drop', function (event) {
          event.preventDefault();
          var files = event.dataTransfer && event.dataTransfer.files;
          if (files && files.length) select(files[0]);
          else if (!selected) tint(false);
        });
      });
    }

    // ---- the run view --------------------------------------------------

    // One status call and a full redraw. Answers the status answer when it
    // was drawn; an answer overtaken by a newer load, or of a manager the
    // page dropped, is not drawn and answers null.
    async showRunStatus(pipelineId) {
      var area = $('pipeline-run-status');
      if (!area) return null;
      var parent = this.parent;
      var token = parent._drawToken('run');
      var answer;
      try {
        answer = await this.api.request(runPath(pipelineId, '/status'));
      } catch (e) {
        if (!parent._mayDraw('run', token)) return null;
        area.innerHTML = '<div class="error-message">Failed to load run status: ' + esc(errorText(e)) + '</div>' +
          '<div class="pipeline-actions"><button type="button" class="btn-secondary btn-sm back-to-list-btn">Back</button></div>';
        this.stopPolling();
        return null;
      }
      if (!parent._mayDraw('run', token)) return null;
      answer = isObject(answer) ? answer : {};
      this.activeRun = answer;
      parent.currentPipelineId = pipelineId;
      var run = isObject(answer.run) ? answer.run : answer;
      area.innerHTML = this._runHtml(pipelineId, run);

      var runId = run.run_id == null ? '' : String(run.run_id);
      var self = this;
      var steps = listOf(run.steps);
      this.expandedSteps.forEach(function (index) {
        self._loadStepLogs(pipelineId, runId, index, steps[index]);
      });
      // Pipeline files plug in here: the run's files fill #pipeline-run-files.
      if (runId && parent.files && typeof parent.files.loadRunFiles === 'function') {
        Promise.resolve().then(function () { return parent.files.loadRunFiles(pipelineId, runId); })
          .catch(function (e) { console.error('Run files failed:', errorText(e)); });
      }
      return answer;
    }

    _runHtml(pipelineId, run) {
      var status = run.status == null ? 'unknown' : String(run.status);
      var name = run.pipeline_name || pipelineId;
      var runId = run.run_id == null ? '' : String(run.run_id);
      var ids = ' data-pipeline-id="' + esc(pipelineId) + '" data-run-id="' + esc(runId) + '"';

      var elapsed = '';
      if (run.started_at) {
        var start = instant(run.started_at);
        var end = run.completed_at ? instant(run.completed_at) : Date.now();
        if (isFinite(start) && isFinite(end)) elapsed = VelkUtils.formatDuration(Math.round((end - start) / 1000));
      }

      var html = '<div class="pipeline-run-header"><div class="pipeline-run-title">' +
        VelkUtils.runStatusIcon(status) + ' <strong>' + esc(name) + '</strong>' +
        '<div class="pipeline-run-meta">' + VelkUtils.statusBadge(status) +
        (runId ? ' <code class="pipeline-run-id">' + esc(shortId(runId)) + '</code>' : '') +
        (run.started_by ? ' <span>by ' + esc(userName(run.started_by)) + '</span>' : '') +
        (elapsed ? ' <span class="pipeline-elapsed">' + esc(elapsed) + '</span>' : '') +
        '</div></div><div class="pipeline-actions">';
      if (ACTIVE.indexOf(status) !== -1) {
        html += '<button type="button" class="btn-danger btn-sm cancel-pipeline-btn" data-pipeline-id="' + esc(pipelineId) + '">Cancel</button>';
      }
      if (runId) html += '<button type="button" class="btn-secondary btn-sm view-run-logs-btn"' + ids + '>Full Log</button>';
      html += '<button type="button" class="btn-secondary btn-sm back-to-list-btn">Back</button></div></div>';

      if (status === 'paused_approval') html += this.renderApprovalBanner(run);

      // Steps that are not records are dropped, so the numbering counts drawn rows only.
      var steps = listOf(run.steps);
      if (steps.length) {
        var self = this;
        html += '<div class="pipeline-steps">';
        steps.forEach(function (step, index) {
          var stepStatus = step.status == null ? '' : String(step.status);
          var open = self.expandedSteps.has(index);
          var tintClass = stepStatus === 'running' ? ' step-running' : stepStatus === 'failed' ? ' step-failed' : '';
          var strong = stepStatus === 'running' || stepStatus === 'failed';
          var stepName = step.name ? esc(step.name) : 'Step ' + (index + 1);
          html += '<div class="pipeline-step-row' + tintClass + '" data-step-index="' + index + '"' + ids + '>' +
            VelkUtils.stepIcon(stepStatus) +
            '<div class="pipeline-step-text"><div class="pipeline-step-name">' + (strong ? '<strong>' + stepName + '</strong>' : stepName) + '</div>' +
            (step.description ? '<div class="pipeline-step-desc">' + esc(step.description) + '</div>' : '') + '</div>' +
            (Number(step.duration_seconds) ? '<span class="pipeline-step-duration">' + esc(VelkUtils.formatDuration(step.duration_seconds)) + '</span>' : '') +
            (stepStatus === 'running' ? '<span class="pipeline-step-running pulse">Running...</span>' : '') +
            '<span class="pipeline-step-caret' + (open ? ' open' : '') + '">\u25B6</span></div>';
          if (open) {
            html += '<div class="pipeline-step-detail pipeline-log-block" data-step-index="' + index + '">Loading step logs...</div>';
          }
        });
        html += '</div>';
      } else {
        html += '<div class="pipeline-steps pipeline-steps-empty">' +
          (status === 'pending' ? 'Waiting to start...' : 'No step information available.') + '</div>';
      }

      if (run.error) {
        html += '<div class="pipeline-run-error"><div class="pipeline-run-error-head">\u2717 Error' +
          (run.error_step ? ' in step "' + esc(run.error_step) + '"' : '') + '</div>' +
          '<pre>' + esc(typeof run.error === 'string' ? run.error : JSON.stringify(run.error)) + '</pre></div>';
      }

      var counters = [['Rows Read', run.rows_read], ['Rows Created', run.rows_created],
        ['Rows Updated', run.rows_updated], ['Rows Deleted', run.rows_deleted]];
      var chips = counters.filter(function (c) { return Number(c[1]); })
        .map(function (c) { return chip(c[0] + ': ' + esc(c[1])); });
      if (chips.length) html += '<div class="pipeline-chips">' + chips.join('') + '</div>';

      // Pipeline files plug in here: the run's files (see showRunStatus).
      if (runId) html += '<div id="pipeline-run-files"' + ids + '></div>';
      return html;
    }

    async _loadStepLogs(pipelineId, runId, index, step) {
      if (!runId) return;
      var key = 'step:' + index;
      var token = this.parent._drawToken(key);
      var block = function () {
        return document.querySelector('#pipeline-run-status .pipeline-step-detail[data-step-index="' + index + '"]');
      };
      if (!block()) return;
      var name = step && step.name;
      var html;
      try {
        var logs = listOf(await this.api.request(runPath(pipelineId, '/runs/' + VelkUtils.pathSegment(runId) + '/logs')), 'logs');
        // Lines without a step name are the pipeline's own, never a nameless step's.
        var mine = name == null || name === '' ? [] : logs.filter(function (log) { return log && log.step_name === name; });
        html = mine.length ? mine.map(VelkUtils.formatLogLine).join('') : 'No log entries for this step.';
      } catch (e) {
        html = '<span class="pipeline-log-error">Failed to load logs: ' + esc(errorText(e)) + '</span>';
      }
      var el = block();
      if (el && this.parent._mayDraw(key, token)) el.innerHTML = html;
    }

    // Back from the full log, which stopped the poll: the view follows a run
    // that is still going again.
    async backToRun(pipelineId) {
      var answer = await this.showRunStatus(pipelineId);
      if (answer && TERMINAL.indexOf(runState(answer)) === -1) this.startPolling(pipelineId);
      return answer;
    }

    toggleStep(stepIndex, pipelineId) {
      if (this.expandedSteps.has(stepIndex)) this.expandedSteps.delete(stepIndex);
      else this.expandedSteps.add(stepIndex);
      if (this.activeRun) return this.showRunStatus(pipelineId);
      return null;
    }

    // ---- the approval banner -----------------------------------------------

    renderApprovalBanner(run) {
      var pipelineId = this.parent.currentPipelineId;
      var runId = run.run_id == null ? '' : String(run.run_id);
      var ids = ' data-pipeline-id="' + esc(pipelineId) + '" data-run-id="' + esc(runId) + '"';
      var type = run.approval_type || 'manual';
      var diff = isObject(run.approval_diff) ? run.approval_diff : null;

      if (type === 'file_upload') {
        var d = diff || {};
        var types = Array.isArray(d.allowed_types) ? d.allowed_types.map(String) : [];
        return '<div class="pipeline-banner pipeline-banner-file">' +
          '<div class="pipeline-banner-head">\uD83D\uDCCE <strong>File Upload Required</strong> ' +
          chip('Step: ' + esc(run.approval_step)) + '</div>' +
          '<p>' + esc(d.message || 'This pipeline is waiting for a file upload to continue.') + '</p>' +
          (types.length ? '<p>Allowed file types: <strong>' + esc(types.map(function (t) { return '.' + t; }).join(', ')) + '</strong></p>' : '') +
          // Pipeline files plug in here: the page's listeners upload what is chosen or dropped.
          '<div id="file-upload-dropzone" class="pipeline-dropzone"' + ids + '>' +
          '<div>\uD83D\uDCC4 Drag &amp; drop a file here, or click to browse</div><div class="text-muted">Maximum 50 MB</div>' +
          '<input type="file" id="file-upload-input" style="display:none"' +
          (types.length ? ' accept="' + esc(acceptList(types)) + '"' : '') + '></div>' +
          '<div id="file-upload-status" class="hidden"><span class="pulse">Uploading...</span></div></div>';
      }

      var html = '<div class="pipeline-banner pipeline-banner-approval">' +
        '<div class="pipeline-banner-head">\u26A0 <strong>Approval Required</strong> ' + chip(esc(type)) + '</div>' +
        '<p>This pipeline has paused and requires manual approval to continue.</p>';
      if (diff && diff.exceeds_max === true) {
        html += '<p class="pipeline-warning">Warning: Row count exceeds configured maximum (' +
          esc(diff.max_diff_rows == null ? '?' : diff.max_diff_rows) + '). Data preview is truncated.</p>';
      }
      if (diff) {
        var state = isObject(diff.current_state) ? diff.current_state : {};
        var step = diff.step_name || run.approval_step;
        var operation = diff.operation == null || diff.operation === '' ? 'write' : String(diff.operation);
        var chips = [];
        if (step) chips.push(chip('Step: ' + esc(step)));
        chips.push(chip('Operation: ' + esc(operation.toUpperCase())));
        chips.push(chip('Affected rows: ' + esc(diff.affected_rows == null ? 0 : diff.affected_rows)));
        if (state.collection) chips.push(chip('Target: ' + esc(state.collection)));
        html += '<div class="pipeline-chips">' + chips.join('') + '</div>';

        if (Array.isArray(state.sample_rows) && state.sample_rows.length) {
          html += VelkUtils.renderDiffTable('Existing data in ' + esc(state.collection || 'target') + ' (sample)',
            state.sample_rows, 'rgba(108, 117, 125, 0.12)', 'rgba(108, 117, 125, 0.3)');
        } else if (state.error) {
          html += '<p class="pipeline-warning">\u26A0 Warning: ' + esc(state.error) + '</p>';
        } else if (Array.isArray(state.sample_rows)) {
          html += '<p class="text-muted">Existing data: Table is empty</p>';
        }

        if (Array.isArray(diff.preview) && diff.preview.length) {
          var n = Number(diff.affected_rows) || 0;
          var lower = operation.toLowerCase();
          var label = lower === 'insert' || lower === 'create' ? 'Data to be inserted'
            : lower === 'update' ? 'Data to be updated'
              : lower === 'delete' ? 'Data to be deleted'
                : 'Data for ' + esc(operation) + ' operation';
          html += VelkUtils.renderDiffTable(label + ' (' + esc(n) + (n === 1 ? ' row)' : ' rows)'),
            diff.preview, 'rgba(40, 167, 69, 0.08)', 'rgba(40, 167, 69, 0.3)');
        }
        if (diff.warning) html += '<p class="pipeline-diff-warning">' + esc(diff.warning) + '</p>';
      }
      html += '<div class="pipeline-actions">' +
        '<button type="button" class="btn-primary btn-sm approve-pipeline-btn"' + ids + '>Approve</button>' +
        '<button type="button" class="btn-danger btn-sm reject-pipeline-btn"' + ids + '>Reject</button></div></div>';
      return html;
    }

    // ---- deciding and cancelling ---------------------------------------

    _decisionButtons() {
      var area = $('pipeline-run-status');
      return area ? area.querySelectorAll('.approve-pipeline-btn, .reject-pipeline-btn') : [];
    }

    async approvePipeline(pipelineId, runId, action) {
      if (this._approvalInFlight) return;
      this._approvalInFlight = true;
      var approving = action === 'approve';
      this._decisionButtons().forEach(function (b) {
        b.disabled = true;
        if (b.classList.contains(approving ? 'approve-pipeline-btn' : 'reject-pipeline-btn')) {
          b.textContent = approving ? 'Approving...' : 'Rejecting...';
        }
      });
      var done = VelkUtils.signIn();
      try {
        await this.api.request(runPath(pipelineId, '/runs/' + VelkUtils.pathSegment(runId) + '/approve'),
          { method: 'POST', body: JSON.stringify({ action: action }) });
      } catch (e) {
        this._approvalInFlight = false;
        if (!done.current()) return;
        // The buttons come back at once, so the user can try again.
        this._decisionButtons().forEach(function (b) {
          b.disabled = false;
          b.textContent = b.classList.contains('approve-pipeline-btn') ? 'Approve' : 'Reject';
        });
        window.alert((approving ? 'Failed to approve pipeline: ' : 'Failed to reject pipeline: ') + errorText(e));
        return;
      }
      try {
        var runs = runsNow(done);
        if (!runs) return;
        if (approving) {
          runs.startPolling(pipelineId);
        } else {
          await runs.showRunStatus(pipelineId);
          await runs.parent.loadPipelines();
          runs.parent.renderPipelinesList();
        }
      } finally {
        this._approvalInFlight = false;
      }
    }

    async cancelPipeline(pipelineId) {
      if (this._cancelling.has(pipelineId)) return;
      this._cancelling.add(pipelineId);
      var done = VelkUtils.signIn();
      try {
        try {
          await this.api.request(runPath(pipelineId, '/cancel'), { method: 'POST' });
        } catch (e) {
          if (done.current()) window.alert('Failed to cancel pipeline: ' + errorText(e));
          return;
        }
        this.stopPolling();
        var runs = runsNow(done);
        if (!runs) return;
        runs.stopPolling();
        await runs.showRunStatus(pipelineId);
        await runs.parent.loadPipelines();
        runs.parent.renderPipelinesList();
      } finally {
        this._cancelling.delete(pipelineId);
      }
    }

    // ---- the poll ------------------------------------------------------

    startPolling(pipelineId) {
      this.stopPolling();
      var self = this;
      var timer = setInterval(function () {
        self._pollTick(pipelineId, timer).catch(function (e) { console.error('Run poll failed:', errorText(e)); });
      }, this._pollMs);
      this.pollInterval = timer;
    }

    // One status call at a time: a tick is skipped while the last one runs.
    // A tick of a manager the page dropped (refresh, sign-out) ends the poll.
    async _pollTick(pipelineId, timer) {
      if (window.pipelinesManager !== this.parent) {
        if (this.pollInterval === timer) this.stopPolling();
        else clearInterval(timer);
        return;
      }
      if (this._tickBusy) return;
      this._tickBusy = true;
      var answer;
      try {
        answer = await this.showRunStatus(pipelineId);
      } finally {
        this._tickBusy = false;
      }
      // Not drawn, or the poll was stopped or restarted meanwhile: the
      // answer decides nothing.
      if (!answer || this.pollInterval !== timer) return;
      var state = runState(answer);
      if (TERMINAL.indexOf(state) === -1) return;
      this.stopPolling();
      if (state !== 'paused_approval') {
        await this.parent.loadPipelines();
        this.parent.renderPipelinesList();
      }
    }

    stopPolling() {
      if (!this.pollInterval) return;
      clearInterval(this.pollInterval);
      this.pollInterval = null;
    }
  }

  // On the prototype, so tests can shorten it for every manager.
  PipelineRunManager.prototype._pollMs = 2000;

  // The small helpers the Pipelines page shares with this script.
  PipelineRunManager.helpers = {
    $: $, errorText: errorText, isObject: isObject, chip: chip, shortId: shortId, userName: userName,
    listOf: listOf, acceptList: acceptList
  };

  window.PipelineRunManager = PipelineRunManager;
})();
