// The messages' page: login, the list newest first, playing (which marks a
// message heard), downloading and deleting. Data goes into the page as text
// only (textContent), never as markup.
'use strict';

let token = '';

const $ = (id) => document.getElementById(id);

function show(logged) {
  $('entrar').hidden = logged;
  $('lista').hidden = !logged;
  $('sair').hidden = !logged;
  if (!logged) $('usuario').focus();
}

function fail(text) { $('erro').textContent = text; }

async function post(path, fields) {
  const body = new URLSearchParams(fields);
  const res = await fetch(path, { method: 'POST', body, credentials: 'same-origin' });
  if (res.status === 401 && path !== '/api/entrar') { token = ''; show(false); }
  return res;
}

const CONTENT = { fala: 'fala', silencio: 'só silêncio', tom: 'só tom', ilegivel: 'ilegível' };

function seconds(s) {
  return s === null ? 'desconhecida' : s.toFixed(1).replace('.', ',') + ' s';
}

function setHeard(li) {
  li.classList.remove('nova');
  li.querySelector('.estado').textContent = 'ouvida';
  summary();
}

function summary() {
  const all = document.querySelectorAll('#mensagens li').length;
  const fresh = document.querySelectorAll('#mensagens li.nova').length;
  $('resumo').textContent = all === 0 ? 'Nenhuma mensagem.'
    : (all === 1 ? '1 mensagem' : all + ' mensagens') + ', ' +
      (fresh === 1 ? '1 nova' : fresh + ' novas') + '.';
}

function row(m) {
  const li = $('modelo').content.firstElementChild.cloneNode(true);
  li.dataset.nome = m.nome;
  if (m.nova) li.classList.add('nova');
  li.querySelector('.data').textContent = m.data;
  li.querySelector('.estado').textContent = m.nova ? 'nova' : 'ouvida';
  li.querySelector('.porta').textContent = m.porta === 0 ? 'desconhecida' : String(m.porta);
  li.querySelector('.duracao').textContent = seconds(m.segundos);
  li.querySelector('.conteudo').textContent = CONTENT[m.conteudo] || 'desconhecido';
  li.querySelector('.maquina').textContent = m.maquina || 'desconhecido';
  li.querySelector('.chamador').textContent = m.chamador || 'desconhecido';
  const url = '/audio/' + encodeURIComponent(m.nome);
  const audio = li.querySelector('audio');
  audio.src = url;
  audio.addEventListener('play', async () => {
    if (!li.classList.contains('nova')) return;
    const res = await post('/api/ouvida', { token, nome: m.nome });
    if (res.ok) setHeard(li);
  });
  const link = li.querySelector('.baixar');
  link.href = url + '?baixar=1';
  link.setAttribute('download', m.nome);
  link.addEventListener('click', () => setHeard(li));
  li.querySelector('.apagar').addEventListener('click', async () => {
    if (!window.confirm('Apagar a mensagem de ' + m.data + '?')) return;
    const res = await post('/api/apagar', { token, nome: m.nome });
    if (res.ok || res.status === 404) {
      li.remove();
      summary();
    } else {
      fail('Não foi possível apagar a mensagem.');
    }
  });
  return li;
}

async function load() {
  fail('');
  const res = await fetch('/api/mensagens', { credentials: 'same-origin' });
  if (res.status === 401) { show(false); return; }
  if (!res.ok) { fail('Não foi possível ler as mensagens.'); return; }
  const data = await res.json();
  const list = $('mensagens');
  list.replaceChildren(...data.mensagens.map(row));
  summary();
  document.body.dataset.carregada = String(Date.now());
}

async function start() {
  const res = await fetch('/api/sessao', { credentials: 'same-origin' });
  if (res.ok) {
    token = (await res.json()).token;
    show(true);
    await load();
  } else {
    show(false);
  }
}

$('entrar').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('erro-entrar').textContent = '';
  const res = await post('/api/entrar', { usuario: $('usuario').value, senha: $('senha').value });
  $('senha').value = '';
  if (res.ok) {
    token = (await res.json()).token;
    show(true);
    await load();
  } else if (res.status === 429) {
    const wait = Math.ceil(Number(res.headers.get('Retry-After') || 60) / 60);
    $('erro-entrar').textContent = 'Muitas tentativas. Tente de novo em ' + wait + ' min.';
  } else if (res.status === 401) {
    $('erro-entrar').textContent = 'Usuário ou senha errados.';
  } else {
    $('erro-entrar').textContent = 'Não foi possível entrar.';
  }
});

$('sair').addEventListener('click', async () => {
  await post('/api/sair', { token });
  token = '';
  $('mensagens').replaceChildren();
  show(false);
});

$('atualizar').addEventListener('click', load);
document.addEventListener('visibilitychange', () => {
  const playing = [...document.querySelectorAll('audio')].some((a) => !a.paused);
  if (document.visibilityState === 'visible' && token && !playing) load();
});

start();
