#include "app/web/docs_pages.hpp"

#include <nlohmann/json.hpp>

namespace app::web {
namespace {

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A JSON string literal that is also safe inside a <script> element.
std::string js_string(const std::string& s) {
  std::string j = nlohmann::json(s).dump();
  std::string out;
  for (char c : j) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

const char* STYLE = R"(
body{font-family:system-ui,sans-serif;margin:0;color:#222;background:#fafafa}
header{background:#2b3a4a;color:#fff;padding:12px 24px}
main{padding:16px 24px;max-width:1100px}
.op{border:1px solid #ccd;border-radius:4px;margin:8px 0;background:#fff}
.op summary{cursor:pointer;padding:8px;font-family:monospace}
.m{display:inline-block;min-width:64px;font-weight:bold;text-transform:uppercase}
.get{color:#1a6} .post{color:#16a} .put{color:#a61} .delete{color:#a11} .patch{color:#a1a}
.body{padding:8px 16px}
pre{background:#f0f0f4;padding:8px;overflow:auto;max-height:400px}
input,textarea{font-family:monospace;width:100%;box-sizing:border-box}
nav a{display:block;padding:2px 0;font-family:monospace;color:#235;text-decoration:none}
.cols{display:flex;gap:24px} nav{min-width:280px;max-height:90vh;overflow:auto}
#auth{padding:8px 24px} #auth input{width:320px}
)";

}  // namespace

std::string docs_page(const std::string& title, const std::string& openapi_url) {
  std::string t = html_escape(title);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + t + " - API</title><style>" + STYLE +
         "</style></head><body><header><h1>" + t + "</h1></header><div id=\"auth\"></div><main id=\"ops\">Loading…</main><script>\n"
         "const SPEC_URL=" + js_string(openapi_url) + ";\n" + R"JS(
function el(tag, attrs, ...kids){const e=document.createElement(tag);
  for(const [k,v] of Object.entries(attrs||{})) e.setAttribute(k,v);
  for(const k of kids) e.append(k); return e;}
// The keys typed into the authorize step live in this page only: never stored, gone on reload.
const keys={};
function authorize(api){
  const box=document.getElementById('auth');
  const schemes=(api.components||{}).securitySchemes||{};
  for(const [name,s] of Object.entries(schemes)){
    if(s.type!=='apiKey' || s.in!=='header') continue;
    const inp=el('input',{type:'password',autocomplete:'off',placeholder:s.name});
    inp.addEventListener('input',()=>{keys[s.name]=inp.value;});
    box.append(el('label',{},'Authorize ('+name+'): header '+s.name+' '), inp);
  }
}
function hint(p){const s=p.schema||{}; let h=s.type||''; if(s.enum) h=s.enum.join(' | ');
  if(s.minimum!==undefined||s.maximum!==undefined) h+=' ['+(s.minimum??'')+'..'+(s.maximum??'')+']';
  if(s.default!==undefined) h+=' default '+s.default; return h;}
async function tryIt(path, method, op, form, out){
  let url=path; const q=new URLSearchParams(); const headers={};
  for(const inp of form.querySelectorAll('input[data-name]')){
    const v=inp.value, n=inp.dataset.name, where=inp.dataset.in;
    if(where==='path') url=url.replace(new RegExp('\\{'+n+'(:path)?\\}'), where==='path'&&path.includes('{'+n+':path}')?v:encodeURIComponent(v));
    else if(v==='') continue;
    else if(where==='query') q.append(n,v);
    else if(where==='header') headers[n]=v;
  }
  const qs=q.toString(); if(qs) url+='?'+qs;
  for(const [h,v] of Object.entries(keys)) if(v) headers[h]=v;
  const init={method:method.toUpperCase(),headers};
  const file=form.querySelector('input[type=file]');
  if(file){const fd=new FormData(); if(file.files[0]) fd.append(file.dataset.field,file.files[0]);
    for(const inp of form.querySelectorAll('input[data-field]:not([type=file])')) if(inp.value) fd.append(inp.dataset.field,inp.value);
    init.body=fd;}
  else{const body=form.querySelector('textarea'); if(body && body.value){init.body=body.value; headers['Content-Type']='application/json';}}
  out.textContent='…';
  try{const r=await fetch(url,init); const text=await r.text(); out.textContent=r.status+' '+r.statusText+'\n\n'+text;}
  catch(e){out.textContent=String(e);}
}
fetch(SPEC_URL).then(r=>r.json()).then(api=>{
  authorize(api);
  const root=document.getElementById('ops'); root.textContent='';
  for(const [path,item] of Object.entries(api.paths||{})){
    for(const [method,op] of Object.entries(item)){
      const form=el('form',{});
      for(const p of (op.parameters||[]))
        form.append(el('label',{},p.name+' ('+p.in+(p.required?', required':'')+') '+hint(p)), el('input',{'data-name':p.name,'data-in':p.in}));
      const content=(op.requestBody||{}).content||{};
      if(content['multipart/form-data']){
        for(const [f,fs] of Object.entries((content['multipart/form-data'].schema||{}).properties||{}))
          form.append(el('label',{},f+' (form field)'), fs.format==='binary'?el('input',{type:'file','data-field':f}):el('input',{'data-field':f}));
      } else if(content['application/json']){
        form.append(el('label',{},'JSON body'), el('textarea',{rows:'4'}),
                    el('pre',{},JSON.stringify(content['application/json'].schema,null,2)));
      }
      const out=el('pre',{});
      const btn=el('button',{type:'submit'},'Try it');
      form.append(btn);
      form.addEventListener('submit',ev=>{ev.preventDefault(); tryIt(path,method,op,form,out);});
      root.append(el('details',{class:'op'},
        el('summary',{},el('span',{class:'m '+method},method),' '+path+'  ',op.summary||''),
        el('div',{class:'body'},form,out)));
    }
  }
}).catch(e=>{document.getElementById('ops').textContent='Could not load the API description: '+e;});
)JS" + "</script></body></html>";
}

std::string redoc_page(const std::string& title, const std::string& openapi_url) {
  std::string t = html_escape(title);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + t + " - API reference</title><style>" +
         STYLE + "</style></head><body><header><h1>" + t +
         " — reference</h1></header><main class=\"cols\"><nav id=\"toc\"></nav><div id=\"doc\">Loading…</div></main>"
         "<script>\nconst SPEC_URL=" + js_string(openapi_url) + ";\n" + R"JS(
fetch(SPEC_URL).then(r=>r.json()).then(api=>{
  const toc=document.getElementById('toc'), doc=document.getElementById('doc'); doc.textContent='';
  let n=0;
  for(const [path,item] of Object.entries(api.paths||{})){
    for(const [method,op] of Object.entries(item)){
      const id='op'+(n++);
      const a=document.createElement('a'); a.href='#'+id; a.textContent=method.toUpperCase()+' '+path; toc.append(a);
      const sec=document.createElement('section'); sec.id=id; sec.className='op';
      const h=document.createElement('h3'); h.className='body';
      const m=document.createElement('span'); m.className='m '+method; m.textContent=method; h.append(m,' '+path);
      const pre=document.createElement('pre'); pre.textContent=JSON.stringify(op,null,2);
      sec.append(h,pre); doc.append(sec);
    }
  }
}).catch(e=>{document.getElementById('doc').textContent='Could not load the API description: '+e;});
)JS" + "</script></body></html>";
}

}  // namespace app::web
