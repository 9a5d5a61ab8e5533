// The template engine on its own: small templates that each exercise one part of the language,
// rendered by our engine and by Python's jinja2 (oracle.py) and compared; then the limits that
// are ours alone (fuel, value size, nesting).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_ai/chat_template/chat_template.h"
#include "local_ai/chat_template/jinja.h"
#include "oracle_client.h"

namespace jinja = qm::local_ai::chat_template::jinja;
using qm::local_ai::chat_template::MessageView;
using qm::local_ai::chat_template::render_jinja_chat;

namespace {

// Each entry renders with the conversation below; jinja2 decides what is right, including which
// templates must fail.
const std::vector<std::string>& feature_templates() {
  // Built once, on the first call, and shared by later calls. An entry carries no expected
  // outcome, and its position becomes its name in the comparison. In the R"J(...)J" form, a
  // backslash pair such as \n reaches the template's own lexer as two characters; entries that
  // need a real newline, carriage return or raw byte in the source use ordinary literals. The
  // literal that ends in "\xE3\x80\x80" "c" is split in two because a hex escape takes in every
  // hex digit that follows, so the c would otherwise become part of the last escape.
  static const std::vector<std::string> kTemplates = {
      // whitespace control, comments, raw blocks, newlines
      R"J(a  {{- 'b' -}}  c)J",
      "a\n  {%- if true -%}\n  b  \n{%- endif -%}\n  c\n",
      R"J(x {# comment #} y {#- trimmed -#} z {#- -#} w)J",
      "line1\r\nline2\rline3\n",
      "trailing newlines\n\n",
      "a\xC2\xA0{{- 'b' -}}\xE3\x80\x80" "c",
      R"J({% raw %}{{ not evaluated }} {% if %}{% endraw %})J",
      R"J(a {%- raw -%}  {{x}}  {%- endraw -%}  b)J",
      R"J({{ '{{' }} and {{ "}}" }} {{ {'a': {'b': 1}} }})J",
      R"J({%+ if true +%} x {%+ endif %}|{{ 'keep' }}  )J",
      // literals
      R"J({{ 'a\nb\tc\x41\u00e9\U0001F600\\ \d \'q\' "' }}|{{ "tab\there" 'joined' }})J",
      R"J({{ 0x1F }} {{ 0o17 }} {{ 0b101 }} {{ 1_000 }} {{ 1.5e3 }} {{ 1e-7 }} {{ 2.50 }} {{ 00 }})J",
      R"J({{ 10/4 }} {{ 10//4 }} {{ -7//2 }} {{ -7%3 }} {{ 7%-3 }} {{ 2**10 }} {{ 2**-1 }} {{ 7.5//2 }} {{ -7.5%2 }} {{ 6/3 }})J",
      R"J({{ 1e16 }} {{ 1e15 }} {{ 0.1+0.2 }} {{ 1/3 }} {{ 100.0 }} {{ 0.0001 }} {{ 0.00001 }} {{ -0.0 }} {{ 123456789.123456789 }} {{ 5e-324 }} {{ 1.7976931348623157e308 }})J",
      R"J({{ true }} {{ false }} {{ none }} {{ True }} {{ None }} {{ [1, 'a', none, true, 2.5] }} {{ (1,) }} {{ (1, 2) }} {{ () }} {{ {'k': [1, {'n': none}]} }} {{ [] }} {{ {} }})J",
      R"J({{ "it's" }} {{ ['it\'s', "say \"hi\"", 'both \' "', 'nl\n', 'tab\t', '\u00e9', '\x00\x1f\x7f', '\u00a0\u200b\ue000'] }})J",
      // operators
      R"J({{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 2 ** 3 ** 2 }} {{ -2 ** 2 }} {{ 'a' ~ 1 ~ none ~ true ~ undefined_name }} {{ 'ab' * 3 }} {{ 3 * 'x' }} {{ [1] * 3 }} {{ [1] + [2] }} {{ 'a' + 'b' }} {{ true + 1 }} {{ 'x' * -1 }})J",
      R"J({{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 1 == 1.0 }} {{ 'a' < 'b' }} {{ [1,2] < [1,3] }} {{ 1 != 2 }} {{ 'a' in 'cat' }} {{ 2 not in [1,2] }} {{ 'k' in {'k':1} }} {{ none == none }} {{ x == y }} {{ x == none }} {{ [1] == (1,) }} {{ {'a': 1} == {'a': 1.0} }})J",
      R"J({{ not true }} {{ not none }} {{ 1 and 2 }} {{ 0 and 2 }} {{ 0 or 'z' }} {{ '' or [] }} {{ x or 'default' }} {{ not x is defined }})J",
      R"J({{ 'yes' if 1 else 'no' }} {{ 'yes' if 0 }}|{{ 'a' if false else 'b' if false else 'c' }} {{ 1 if x is defined else 2 }})J",
      R"J({{ 'a' ~ 'b' | upper }} {{ -1 | abs }} {{ 1 + 2 | string }} {{ 'ab' ~ 2 * 3 }})J",
      // failures jinja2 also refuses
      R"J({{ 1 + 'a' }})J",
      R"J({{ x.y }})J",
      R"J({{ x + 1 }})J",
      R"J({{ 1 / 0 }})J",
      R"J({{ 1 < 'a' }})J",
      R"J({{ none.attr.x }})J",
      R"J({{ [1,2][5].x }})J",
      R"J({% for %}{% endfor %})J",
      R"J({{ 'a' | nosuchfilter }})J",
      R"J({{ x is nosuchtest }})J",
      R"J({{ (1 }})J",
      R"J({% if true %}unclosed)J",
      R"J({% endif %})J",
      R"J({{ 'abc' in 1 }})J",
      R"J({{ 1 in 'abc' }})J",
      R"J(before {{ raise_exception('custom message') }} after)J",
      R"J({{ foo() }})J",
      R"J({{ 'abc'() }})J",
      R"J({{ messages|selectattr('role','eq','user')|length }})J",
      R"J({{ messages|map(attribute='role')|last }})J",
      R"J({{ ','.join([1, 2]) }})J",
      R"J({{ 'a'.split('') }})J",
      R"J({% for x in none %}{% endfor %})J",
      R"J({{ x|tojson }})J",
      R"J({{ messages|selectattr('role')|tojson }})J",
      R"J({{ {1: 'a', 'b': 2}|tojson }})J",
      R"J({% set a, b = [1] %})J",
      R"J({% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }})J",
      R"J({% macro m(a) %}{{ a }}{% endmacro %}{{ m(b=1) }})J",
      R"J({{ 'x' | tojson(ensure_ascii=False) }})J",
      R"J({{ 'abc' | trim(1) }})J",
      R"J({{ 'a' * 'b' }})J",
      R"J({% break %})J",
      R"J({% set x = 1 %}{% set x.y = 2 %})J",
      // subscripts and slices
      R"J({{ messages[0].role }} {{ messages[-1]['content'] }} {{ messages[10] }}|{{ messages[0].nope }}|{{ 'hello'[1] }} {{ 'hello'[-1] }} {{ 'hello'[9] }}|{{ messages.0.role }})J",
      R"J({{ 'hello'[1:3] }} {{ 'hello'[::-1] }} {{ 'hello'[::2] }} {{ 'hello'[-3:] }} {{ 'hello'[:-10] }} {{ [1,2,3,4][1::2] }} {{ [1,2,3][::-1] }} {{ 'h\u00e9llo w\u00f6rld'[2:8] }} {{ 'h\u00e9llo'[::-1] }} {{ (1,2,3)[1:] }} {{ messages[1:2] | length }} {{ 'abcdef'[5:1:-2] }} {{ 'abc'[10:] }}|)J",
      R"J({{ none[1] }}|{{ 5[0] }}|{{ {'a':1}['b'] }}|{{ {'a':1}.a }}|{{ {1: 'one'}[1] }}|{{ {'items': 5}['items'] }}|{{ {'items': 5}.items()|list }}|{{ {1: 'x'}[true] }}|{{ 'abc'['upper']() }}|{{ none[1:] }})J",
      // loops
      R"J({% for m in messages %}{{ loop.index }}/{{ loop.length }}:{{ m.role }}{{ ',' if not loop.last }}{% endfor %})J",
      R"J({% for m in messages if m.role != 'system' %}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.depth }};{% endfor %})J",
      R"J({% for x in [] %}no{% else %}empty{% endfor %}{% for x in [1] if false %}no{% else %}filtered{% endfor %}{% for x in [1] %}one{% else %}no{% endfor %})J",
      R"J({% for k, v in {'b': 1, 'a': 2}.items() %}{{ k }}={{ v }};{% endfor %}{% for k in {'z': 1, 'y': 2} %}{{ k }}{% endfor %}{% for k, v in {'q': 1}|items %}{{ k }}{{ v }}{% endfor %})J",
      R"J({% for c in 'h\u00e9llo' %}[{{ c }}]{% endfor %})J",
      R"J({% for i in range(6) %}{% if i == 1 %}{% continue %}{% endif %}{% if i == 4 %}{% break %}{% endif %}{{ i }}{% endfor %})J",
      R"J({% for i in range(3) %}{{ loop.cycle('a', 'b') }}{{ loop.previtem }}-{{ loop.nextitem }}{{ loop.changed(i // 2) }};{% endfor %})J",
      R"J({% for a in [1,2] %}{% set outer = loop %}{% for b in [3,4] %}{{ a }}{{ b }}{{ loop.index }}{{ outer.index }} {% endfor %}{{ loop.index }}{% endfor %})J",
      R"J({% for i in range(2, 10, 3) %}{{ i }}{% endfor %}{% for i in range(5, 0, -2) %}{{ i }}{% endfor %}{{ range(3)|list }}{{ range(0)|list }})J",
      R"J({% for a, b in [(1, 2), [3, 4]] %}{{ a + b }}{% endfor %}{% for x in undefined_var %}x{% else %}none{% endfor %})J",
      // scoping
      R"J({% set x = 0 %}{% for i in range(3) %}[{{ x }}]{% set x = i + 10 %}({{ x }}){% endfor %}{{ x }})J",
      R"J({% for i in range(3) %}[{{ y }}]{% set y = i %}{% endfor %}{{ y }}|{% if true %}{% set z = 3 %}{% endif %}{{ z }}|{% for i in [1] %}{% endfor %}{{ i }})J",
      R"J({% set ns = namespace(count=0, items=[]) %}{% for m in messages %}{% set ns.count = ns.count + 1 %}{% set ns.items = ns.items + [m.role] %}{% endfor %}{{ ns.count }} {{ ns.items }} {{ ns.missing }}|{{ namespace({'a': 1}).a }})J",
      R"J({% set a, b = 1, 2 %}{{ a }}{{ b }}{% set t = 1, 2 %}{{ t }}{% set (c, d) = 'xy' %}{{ c }}{{ d }})J",
      R"J({% set block_var %}  inner {{ 1 + 1 }}  {% endset %}[{{ block_var }}]{% set upper_var | upper | trim %}  shout  {% endset %}[{{ upper_var }}])J",
      R"J({% filter upper %}hello {{ 'world' }}{% endfilter %}|{% filter replace('a', 'o') | trim %}  banana  {% endfilter %})J",
      R"J({% set x = 5 %}{{ x is defined }}{{ y is defined }}{{ y is undefined }}{% set messages = messages[1:] %}{{ messages|length }})J",
      // macros
      R"J({% macro greet(name, greeting='Hello') %}{{ greeting }}, {{ name }}!{% endmacro %}{{ greet('Ann') }} {{ greet('Bob', 'Hi') }} {{ greet(greeting='Yo', name='Cy') }} {{ greet() }})J",
      R"J({% macro m() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, a=3) }}{{ m() }})J",
      R"J({% macro outer() %}{{ top }}{% endmacro %}{% set top = 'T' %}{{ outer() }}{% set top = 'U' %}{{ outer() }})J",
      R"J({% macro rec(n) %}{% if n > 0 %}{{ n }}{{ rec(n - 1) }}{% endif %}{% endmacro %}{{ rec(5) }})J",
      R"J({% macro m(x) %}[{{ x }}]{% endmacro %}{{ m('a') ~ m('b') }} {{ m('a') + 'z' }} {{ m('<') }}{{ m('a')|length }}{{ m('a') is string }})J",
      R"J({% macro d(a, b=a ~ '!') %}{{ b }}{% endmacro %}{{ d('x') }}{{ d('x', 'y') }})J",
      R"J({% macro loop_in_macro(items) %}{% for i in items %}{{ i }}{% if loop.last %}.{% endif %}{% endfor %}{% endmacro %}{{ loop_in_macro([1, 2]) }})J",
      // filters
      R"J({{ '  hi  '|trim }}|{{ 'xxhixx'|trim('x') }}|{{ 'Hello'|upper }}{{ 'Hello'|lower }}|{{ 'hello world'|title }}|{{ 'hELLO'|capitalize }}|{{ 'a-b-c'|replace('-', '+') }}|{{ 'a-b-c'|replace('-', '', 1) }}|{{ 5|replace('5', 'five') }}|{{ none|trim }}|{{ 3|upper }})J",
      R"J({{ [1, 2, 3]|join(', ') }}|{{ messages|map(attribute='role')|join('|') }}|{{ [1,2]|join }}|{{ 'abc'|join('.') }}|{{ messages|join(',', attribute='role') }}|{{ [none, x, 1.5]|join('-') }})J",
      R"J({{ messages|length }} {{ 'h\u00e9llo'|length }} {{ {'a':1}|length }} {{ none|default('d') }} {{ x|default('d') }} {{ ''|default('d', true) }} {{ 0|d('z', boolean=true) }} {{ x|length }} {{ x|count }})J",
      R"J({{ messages|selectattr('role', 'equalto', 'user')|list|length }} {{ messages|rejectattr('role', 'eq', 'user')|map(attribute='content')|list }} {{ [1, 0, 2, none]|select|list }} {{ [1, 2, 3, 4]|select('odd')|list }} {{ [1, 2, 3, 4]|reject('even')|list }} {{ messages|selectattr('content')|list|length }} {{ [{'a': {'b': 1}}, {'a': {'b': 2}}]|selectattr('a.b', 'gt', 1)|list }})J",
      R"J({% if messages|selectattr('role', 'eq', 'nobody') %}generator is true{% endif %}{{ (messages|selectattr('role', 'eq', 'nobody'))|first }}|{{ messages|selectattr('role', 'in', ['user'])|map(attribute='content')|first }})J",
      R"J({% set g = messages|map(attribute='role') %}{{ g|list }}{{ g|list }}{% set h = [1, 2, 3]|select %}{{ h|first }}{{ h|list }}{{ 2 in h }})J",
      R"J({{ messages|map('upper')|list|length }} {{ ['a', 'b']|map('upper')|list }} {{ ['a,b', 'c']|map('replace', ',', ';')|list }} {{ [{'a': 1}, {}]|map(attribute='a', default='none')|list }} {{ none|map('upper')|list }})J",
      R"J({{ {'b': 2, 'a': 1, 'C': 3}|dictsort }} {{ {'b': 2, 'a': 1}|dictsort(by='value', reverse=true) }} {{ {'b': 1}|items|list }} {{ x|items|list }} {{ {'B': 1, 'a': 2}|dictsort(true) }})J",
      R"J({{ [3, 1, 2]|sort }} {{ ['b', 'A', 'c']|sort }} {{ ['b', 'A', 'c']|sort(case_sensitive=true) }} {{ messages|sort(attribute='role')|map(attribute='role')|list }} {{ [3,1,2]|sort(reverse=true) }})J",
      R"J({{ [1, 2, 1, 3]|unique|list }} {{ ['a', 'A', 'b']|unique|list }} {{ [3, 1, 2]|min }} {{ [3, 1, 2]|max }} {{ []|min }} {{ ['b', 'A']|min }} {{ [1, 2, 3]|sum }} {{ [[1], [2]]|sum(start=[]) }} {{ messages|map(attribute='role')|unique|list }})J",
      R"J({{ [1, 2, 3]|first }} {{ [1, 2, 3]|last }} {{ 'abc'|first }} {{ 'abc'|last }} {{ []|first }} {{ [1, 2]|reverse|list }} {{ 'abc'|reverse }} {{ 'abc'|list }} {{ {'a': 1}|list }} {{ {'a': 1, 'b': 2}|first }})J",
      R"J({{ '42'|int }} {{ '4.7'|int }} {{ 'x'|int }} {{ 'x'|int(7) }} {{ 3.9|int }} {{ '0x1A'|int(0, 16) }} {{ '12'|float }} {{ 'x'|float }} {{ -3|abs }} {{ 2.567|round(2) }} {{ 2.5|round }} {{ 3.5|round }} {{ 2.1|round(method='ceil') }} {{ 7|round }} {{ ' 1_000 '|int }} {{ true|int }})J",
      R"J({{ 'a\nb\n\nc'|indent }}|{{ 'a\nb'|indent(2, true) }}|{{ 'a\n\nb'|indent(2, blank=true) }}|{{ 'a\nb'|indent('--') }}|{{ ''|indent(first=true) }}|{{ 'x\r\ny'|indent(1) }})J",
      R"J({{ '<b>&"\''|e }} {{ '<b>'|safe }} {{ ('<'|safe) + '<' }} {{ '<' + ('<'|safe) }} {{ '<b>'|escape|length }} {{ 'x'|safe is escaped }} {{ 'x' is escaped }} {{ ('<'|safe) ~ '<' }} {{ ('a'|safe)|upper is escaped }})J",
      R"J({{ 'hello %s, %d items, %.2f, %5s|%-5s|%05d, %x %%' % ('bob', 3, 3.14159, 'r', 'l', 42, 255) }} {{ '%s' % 'single' }} {{ '%(a)s-%(b)s' % {'a': 1, 'b': 2} }} {{ '%s and %r' % ('x', 'y') }} {{ '%s' % none }} {{ '%d%%' % 50 }} {{ '%.1e|%g|%i|%+d' % (12345.6, 0.5, 7, 3) }})J",
      R"J({{ '%s is %s'|format('this', 'that') }} {{ 'hello world foo'|wordcount }} {{ 'ab'|center(7) }}|{{ [1]|string }}{{ none|string }}{{ 1.5|string }})J",
      R"J({{ '%s %s' % ('one',) }})J",
      R"J({{ '%s' % ('one', 'two') }})J",
      // tojson
      R"J({{ messages|tojson }})J",
      R"J({{ {'z': 1, 'a': [1, 2.5, none, true, false], 'm': {'y': '\u00e9<>&\'"\\\n\t\u0001\x7f\U0001F600'}}|tojson }})J",
      R"J({{ {'a': [1, {'b': []}], 'c': {}}|tojson(indent=2) }}|{{ [1, [2]]|tojson(indent='\t') }}|{{ 'x'|tojson(2) }}|{{ {'a': 1}|tojson(indent=0) }})J",
      R"J({{ {1: 'a', 2: 'b'}|tojson }} {{ 1.0|tojson }} {{ 1e20|tojson }} {{ (1, 2)|tojson }} {{ {true: 1, none: 2}|tojson }} {{ ('<'|safe)|tojson }} {{ (messages|tojson) + '<' }})J",
      // tests
      R"J({{ 1 is number }}{{ true is number }}{{ 1.5 is float }}{{ 1 is integer }}{{ true is integer }}{{ true is boolean }}{{ 1 is boolean }}{{ none is none }}{{ 'a' is string }}{{ {} is mapping }}{{ [] is mapping }}{{ 1.0 is integer }})J",
      R"J({{ 'a' is iterable }}{{ 1 is iterable }}{{ x is iterable }}{{ {} is sequence }}{{ 'a' is sequence }}{{ x is sequence }}{{ none is iterable }}{{ messages|map('upper') is sequence }}{{ messages|map(attribute='role') is iterable }}{{ namespace() is mapping }})J",
      R"J({{ 3 is odd }}{{ 4 is even }}{{ 9 is divisibleby 3 }}{{ 9 is divisibleby(4) }}{{ 'a' is lower }}{{ 'A' is upper }}{{ 1 is eq 1 }}{{ 1 is ne 2 }}{{ 2 is gt 1 }}{{ 2 is ge 2 }}{{ 1 is lt 2 }}{{ 1 is le 0 }}{{ 1 is in [1, 2] }}{{ 'x' is not in 'abc' }}{{ 1 is sameas 1 }}{{ none is sameas none }}{{ 1 is equalto 1 }})J",
      R"J({{ true is true }}{{ 1 is true }}{{ false is false }}{{ 0 is false }}{{ range is callable }}{{ 'upper' is filter }}{{ 'odd' is test }}{{ x is not defined and true }}{{ 'nope' is filter }})J",
      // methods
      R"J({{ '  a b  '.strip() }}|{{ 'xxaxx'.strip('x') }}|{{ '  a'.lstrip() }}|{{ 'a  '.rstrip() }}|{{ 'a\n'.rstrip('\n') }}|{{ 'A,B'.lower() }}{{ 'a,b'.upper() }}|{{ 'a b  c'.split() }}|{{ 'a,b,,c'.split(',') }}|{{ 'a b c'.split(' ', 1) }}|{{ '  a  b '.split(None, 1) }}|{{ 'a\nb\r\nc'.splitlines() }}|{{ 'a\nb'.splitlines(true) }}|{{ 'a-b-c'.split('-', maxsplit=1) }})J",
      R"J({{ 'hello'.startswith('he') }}{{ 'hello'.endswith(('x', 'lo')) }}{{ 'hello'.startswith('l', 2) }}{{ 'hello'.find('l') }}{{ 'hello'.rfind('l') }}{{ 'hello'.find('z') }}{{ 'hello'.count('l') }}{{ 'h\u00e9llo'.find('l') }}{{ 'hello'.replace('l', 'L') }}{{ 'hello'.replace('l', 'L', 1) }}{{ 'ab'.replace('', '-') }}{{ 'hello'.find('l', -2) }}{{ 'hello'.endswith('') }})J",
      R"J({{ 'Hello World'.title() }}{{ 'hello'.capitalize() }}{{ 'abc'.isalpha() }}{{ 'ab1'.isalnum() }}{{ '123'.isdigit() }}{{ '12'.isnumeric() }}{{ '  '.isspace() }}{{ ''.isspace() }}{{ 'abc'.islower() }}{{ 'ABC'.isupper() }}{{ '\u00e9'.isascii() }}{{ 'e'.isascii() }}{{ "they're bill's".title() }}{{ '\u00e9T\u00c9'.upper() }}{{ '\u00c9t\u00e9'.lower() }})J",
      R"J({{ ', '.join(['a', 'b']) }}|{{ ''.join('abc') }}|{{ '-'.join(messages|map(attribute='role')) }}|{{ {'a': 1, 'b': 2}.keys()|list }}|{{ {'a': 1}.values()|list }}|{{ {'a': 1}.items()|list }}|{{ {'a': 1}.get('a') }}|{{ {'a': 1}.get('b') }}|{{ {'a': 1}.get('b', 'dflt') }}|{{ [1, 2, 1].count(1) }})J",
      R"J({{ '{} and {}'.format('a', 'b') }}|{{ '{1}{0}'.format('a', 'b') }}|{{ '{name}!'.format(name='x') }}|{{ '{:>5}|{:<5}|{:^5}|{:*^7}'.format('a', 'b', 'c', 'd') }}|{{ '{:05d} {:.2f} {:,} {:x} {:#x} {:+d} {:e} {:%}'.format(42, 3.14159, 1234567, 255, 255, 5, 12345.678, 0.25) }}|{{ '{0!r} {0!s}'.format('q') }}|{{ '{{literal}}'.format() }}|{{ '{0[role]}'.format(messages[0]) }}|{{ '{:.3}'.format('abcdef') }}|{{ '{} {}'.format(1.0, none) }}|{{ '{:>{w}}'.format('r', w=4) }})J",
      // globals and context
      R"J({{ dict(a=1, b=2) }} {{ dict({'x': 1}, y=2) }} {{ namespace(a=1).a }} {{ strftime_now('%Y') }} {{ range(3) is iterable }} {{ dict() }})J",
      R"J({{ add_generation_prompt }} {{ bos_token }} {{ eos_token }} {{ enable_thinking }} {{ messages[0] }} {{ messages[0]|dictsort }})J",
      R"J({% set ns = namespace(a=1) %}{% set ns.me = ns %}{{ ns }}|{{ [ns] }})J",
      // numbers at the edges: float tests, conversions, slice steps and formats near the integer limits
      R"J({{ 3.5 is odd }}{{ 3.0 is odd }}{{ 4.0 is even }}{{ 7.5 is divisibleby 2.5 }}{{ 1e30 is even }}{{ -3 is odd }}{{ true is odd }})J",
      R"J({{ 'nan'|float|int }} {{ 'nan'|float|int(7) }} {{ '12'|int(base=99) }} {{ '4.7'|int(base=1) }} {{ 3.9|int }} {{ -3.9|int }} {{ '%d' % 3.9 }} {{ '%d' % -3.9 }})J",
      R"J({{ 'abc'[1::9223372036854775807] }} {{ [1,2,3][2::-9223372036854775807 - 1] }} {{ 'abc'[::-9223372036854775807] }} {{ 'abcdef'[9223372036854775807:] }} {{ 'abc'[-9223372036854775807 - 1:] }})J",
      R"J({{ '%d' % (-9223372036854775807 - 1) }} {{ '%x' % (-9223372036854775807 - 1) }} {{ '%.3d' % -5 }} {{ '%c' % 1114111 }})J",
      R"J({{ 2.5|round(400) }} {{ 2.5|round(-400) }} {{ -2.5|round(-400) }} {{ 1234.5|round(-2) }})J",
      R"J({{ '%.600f' % 1.5 }}|{{ '{:.400e}'.format(1.5) }})J",
      R"J({{ '%c' % 1114112 }})J",
      R"J({{ '%c' % -1 }})J",
      R"J({{ '{:c}'.format(-1) }})J",
      R"J({{ 'x'|indent(2.5) }})J",
      R"J({{ 'abc' is odd }})J",
      R"J({{ 3.5 is divisibleby 0.0 }})J",
      R"J({{ '{99999999999999999999}'.format(1) }})J",
      R"J({{ '%*d|' % (-5, 1) }}{{ '%.*f' % (-3, 1.5) }}{{ '%*s|' % (-9223372036854775807 - 1 + 9223372036854775807, 'x') }}{{ 2|round(method='ceil') }} {{ 2.25|round(1, 'floor') }})J",
      R"J({{ 2.5|round(400, 'ceil') }})J",
      R"J({{ 2.5|round(-400, 'floor') }})J",
      R"J({{ 2.5|round(308, 'ceil') }})J",
  };
  // Returns a reference to the one static vector, so indexes taken in different calls name the
  // same entry. Both sides run an entry at different moments, so its output must not vary between
  // them; that is why the strftime_now entry can ask for no more than the year.
  return kTemplates;
}

// Both sides render this same conversation, and many entries depend on its shape: two user turns
// make a filter on that role yield 2 items, messages[-1] is "Bye", messages[10] is out of range,
// and a loop that skips the system turn has 3 passes. Changing it changes what those entries
// exercise, though the oracle's answers would follow.
const qm::test::OracleConversation kConversation = {
    "features", {{"system", "Sys"}, {"user", "Hi there"}, {"assistant", "Hello"}, {"user", "Bye"}}};

// Folds success and failure into one string, so that a test can compare either with a single
// equality. Because the prefix is added here, a template whose own output begins with "ERR:" still
// comes back as "OK:ERR:..." and cannot pass for a failure.
std::string render(const std::string& source) {
  std::vector<MessageView> messages;
  // The names bind by reference to strings inside kConversation, which has static storage, so
  // whatever an entry keeps of them stays valid during the rendering below.
  for (const auto& [role, content] : kConversation.messages) messages.push_back({role, content});
  // The tokens come from the oracle client's header, so that an entry printing bos_token or
  // eos_token can be compared with the Python side. Failures from this entry point read "chat
  // template parse failed: ..." or "chat template render failed: ...", while the tests that call
  // an Environment directly see the message without that lead.
  auto r = render_jinja_chat(source, qm::test::kOracleBos, qm::test::kOracleEos, messages);
  return r ? "OK:" + *r : "ERR:" + r.message();
}

// Sends the whole table to Python in one run, then renders each entry here and pairs the two
// answers by index. A success must match exactly; for a failure it is enough that both sides fail,
// unless the template raised the error itself.
TEST(JinjaEngine, FeatureTemplatesMatchJinja2) {
  std::vector<qm::test::OracleTemplate> templates;
  // The name is the decimal index, the same number that the trace below prints, so a failure can
  // be traced back to its place in the table.
  for (size_t k = 0; k < feature_templates().size(); ++k)
    templates.push_back({std::to_string(k), feature_templates()[k]});
  // With a single conversation there is one result per template, which is what lets results[k]
  // stand for templates[k]. A second conversation here would break both the size check and that
  // pairing.
  const auto results = qm::test::run_oracle(templates, {kConversation});
  // This has to be an ASSERT: the loop indexes results up to templates.size(), and a shorter
  // vector would be read out of bounds.
  ASSERT_EQ(results.size(), templates.size()) << "oracle.py did not run";
  for (size_t k = 0; k < templates.size(); ++k) {
    const auto& r = results[k];
    const std::string ours = render(templates[k].source);
    // The trace is attached to each check that fails in the rest of this iteration and is dropped
    // when the iteration ends. It shows the source as the engine received it.
    SCOPED_TRACE("template " + std::to_string(k) + ": " + templates[k].source);
    if (r.at("ok").get<bool>()) {
      // The comparison is exact, so Python's rules have to show in the text. Division rounds down:
      // -7//2 gives -4, and -7%3 gives 2. A filter such as select yields a generator that is used
      // up as it is read: after h|first takes 1 from [1, 2, 3], h|list gives [2, 3] and a later 2
      // in h is False.
      EXPECT_EQ(ours, "OK:" + r.at("output").get<std::string>());
    } else {
      // rfind with position 0 can match only at the very start, so it returns 0 for the prefix and
      // npos otherwise, without searching the rest of the text. Being an ASSERT, the first
      // template that we render and jinja2 refuses ends the test, and the entries after it are not
      // compared; the other checks in the loop let it go on.
      ASSERT_EQ(ours.rfind("ERR:", 0), 0u) << "jinja2 fails (" << r.at("error").get<std::string>() << "), we render "
                                           << ours;
      // Error wording is compared only when the oracle marks the error as raised, as with
      // raise_exception('custom message'), where the text belongs to the template. For other
      // failures the engine's wording may differ from Python's.
      if (r.at("raised").get<bool>()) {
        // A substring search, because our message puts its own lead before the text: "ERR:chat
        // template render failed: custom message" would still contain "custom message".
        EXPECT_NE(ours.find(r.at("error").get<std::string>()), std::string::npos) << ours;
      }
    }
  }
}

}  // namespace

namespace {

// Renders with the application's environment (fuel and limits); "OK:" or "ERR:" and the text.
std::string render_plain(const std::string& source) { return render(source); }

// Joins n copies of piece; zero or a negative n gives an empty string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += piece;
  return out;
}

// The depth here is in the source text, so each template has to be refused while it is parsed.
// Brackets and blocks nest visibly. The chains (.a, [0], + 1, |upper, ()) look flat, but each link
// wraps the expression before it, so the tree grows one level per link and a limit on brackets
// alone would miss them.
TEST(JinjaEngine, RefusesTemplatesThatNestTooDeeply) {
  // Each of these would exhaust the stack of a naive recursive parser or evaluator.
  const std::vector<std::string> deep = {
      "{{ " + repeat("(", 5000) + "1" + repeat(")", 5000) + " }}",
      "{{ " + repeat("[", 5000) + repeat("]", 5000) + " }}",
      repeat("{% if true %}", 2000) + repeat("{% endif %}", 2000),
      "{{ x" + repeat(".a", 20000) + " }}",
      "{{ x" + repeat("[0]", 20000) + " }}",
      "{{ 1" + repeat(" + 1", 20000) + " }}",
      "{{ 'a'" + repeat("|upper", 20000) + " }}",
      "{{ " + repeat("not ", 20000) + "1 }}",
      "{{ " + repeat("-", 20000) + "1 }}",
      "{{ f" + repeat("()", 20000) + " }}",
  };
  for (const auto& t : deep) {
    const std::string r = render_plain(t);
    // Several of these would also fail when rendered, since x and f are undefined, so checking for
    // "ERR:" alone would prove little. The full parse message shows that the depth limit refused
    // them before evaluation began. It is matched as a prefix, which leaves room for text after
    // it, and the printed part is cut to 200 characters because a wrong result could be very long.
    EXPECT_EQ(r.rfind("ERR:chat template parse failed: template nests too deeply", 0), 0u) << r.substr(0, 200);
  }
  // Ordinary depth is fine.
  EXPECT_EQ(render_plain("{{ " + repeat("(", 50) + "1" + repeat(")", 50) + " }}"), "OK:1");
  // The chain is 200 additions onto the first 1, hence 201. Together with the list above, this
  // places the accepted length of such a chain at 200 or more and below 20000.
  EXPECT_EQ(render_plain("{{ 1" + repeat(" + 1", 200) + " }}"), "OK:201");
}

// Here the source is short and flat, and the depth comes from running it, so the parser's limit
// cannot help. Each pass of a loop wraps the previous value in a new one, and the limit has to act
// while the value is being built, before anything walks it recursively.
TEST(JinjaEngine, RefusesValuesThatNestTooDeeply) {
  // The expected message also shows which limit comes first: the nesting check has to stop the
  // loop before the fuel for 100000 passes or the size of a value does.
  EXPECT_EQ(render_plain("{% set ns = namespace(x=[]) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}"
                         "{% endfor %}{{ ns.x|length }}"),
            "ERR:chat template render failed: values nest too deeply");
  // The same growth through namespace attributes: each new namespace holds the previous one as p,
  // starting from none. Depth therefore has to be counted through namespaces as well as lists.
  EXPECT_EQ(render_plain("{% set ns = namespace(n=none) %}{% for i in range(100000) %}"
                         "{% set ns.n = namespace(p=ns.n) %}{% endfor %}"),
            "ERR:chat template render failed: values nest too deeply");
  // 400 wraps around the empty list stay within the limit. The outermost list holds a single
  // element, the list before it, so its length is 1 whatever the depth.
  EXPECT_EQ(render_plain("{% set ns = namespace(x=[]) %}{% for i in range(400) %}{% set ns.x = [ns.x] %}"
                         "{% endfor %}{{ ns.x|length }}"),
            "OK:1");
}

// Calls have a depth limit of their own, because a macro that calls itself nests neither the
// source nor any value.
TEST(JinjaEngine, EndlessMacroRecursionFails) {
  // n only grows and nothing tests it, so the recursion has no end of its own. The message must
  // name macro calls, not fuel. In the second template m(0) to m(50) are all open at once, 51
  // calls, and the last finds 50 < 50 false and prints 50.
  EXPECT_EQ(render_plain("{% macro m(n) %}{{ m(n + 1) }}{% endmacro %}{{ m(0) }}"),
            "ERR:chat template render failed: macro calls nest too deeply");
  // Recursion of a sensible depth works.
  EXPECT_EQ(render_plain("{% macro m(n) %}{% if n < 50 %}{{ m(n + 1) }}{% else %}{{ n }}{% endif %}{% endmacro %}"
                         "{{ m(0) }}"),
            "OK:50");
}

// Values are reference counted, so objects that point at each other would never be freed by the
// counts alone. The template builds such rings on purpose, and the test then looks at the count of
// a list reachable from them.
TEST(JinjaEngine, RenderingLeavesNoReferenceCycles) {
  jinja::Environment env;
  // ns.self = ns is a ring of one. ns.l = loop together with loop.changed(ns) makes a ring of two,
  // as the loop has to remember the value it was last given. The macro uses names from the scope
  // that also holds the macro. ns.m ties the messages list to all of this: if any ring through ns
  // survived, the list's count would stay above 1.
  ASSERT_TRUE(env.add_template("t",
                               "{% set ns = namespace(m=messages, l=none) %}{% set ns.self = ns %}"
                               "{% macro f() %}{{ messages|length }}{{ ns.m|length }}{% endmacro %}"
                               "{% for x in [ns] %}{% set ns.l = loop %}{{ loop.changed(ns) }}{% endfor %}{{ f() }}")
                  .ok());
  // Created here and not in the template, so that the test keeps a handle whose count it can read
  // after the rendering.
  const jinja::Value messages = jinja::Value::list({jinja::Value::string("a")});
  struct Sink : jinja::OutputSink {
    std::string text;
    qm::Status write(std::string_view piece) override {
      // The piece is copied, since a string_view does not own the bytes it points at.
      text.append(piece);
      return qm::ok();
    }
  } sink;
  // The first star unwraps the result and the second follows the pointer inside it. The context in
  // braces is a temporary that is gone when this statement ends, so it does not add to the count
  // read below. env and its template are still alive then, so they must not hold on to the list
  // either.
  ASSERT_TRUE(env.render(**env.get_template("t"), {{"messages", messages}}, sink).ok());
  // "True" comes from loop.changed(ns), which is true on its first call. The two 1s come from f(),
  // which measures the one-item list first as messages and then as ns.m.
  EXPECT_EQ(sink.text, "True11");
  // Only our own handle still holds the list: nothing the rendering built keeps it alive.
  EXPECT_EQ(messages.object_ptr().use_count(), 1);
}

// Drives an Environment directly, with a small fuel budget and functions of the test's own, and
// checks that each kind of failure comes back with its own message.
TEST(JinjaEngine, EnvironmentLimitsAndFunctions) {
  jinja::Environment env;
  // Small enough that the loop over range(100) cannot finish, yet enough for the two one-line
  // templates that share this environment.
  env.set_fuel(50);
  // A function reports failure through its result, and that text becomes the rendering's message
  // unchanged, as the check on "it failed" shows.
  env.add_function("fails", [](const jinja::Args&) -> qm::Result<jinja::Value> { return qm::fail("it failed"); });
  // Reads only the first positional argument, so a template has to pass at least one; 'ab' gives
  // "abab".
  env.add_function("twice", [](const jinja::Args& a) -> qm::Result<jinja::Value> {
    return jinja::Value::string(a.positional.at(0).str() + a.positional.at(0).str());
  });
  ASSERT_TRUE(env.add_template("loop", "{% for i in range(100) %}{{ i }}{% endfor %}").ok());
  ASSERT_TRUE(env.add_template("short", "{{ twice('ab') }}").ok());
  ASSERT_TRUE(env.add_template("fails", "x{{ fails() }}").ok());
  struct Sink : jinja::OutputSink {
    std::string text;
    qm::Status write(std::string_view piece) override {
      text.append(piece);
      return qm::ok();
    }
  };
  // One sink per rendering: the loop can write numbers before its fuel runs out, and in a shared
  // sink they would end up in front of "abab".
  Sink a, b, c;
  EXPECT_EQ(env.render(**env.get_template("loop"), {}, a).message(), "the template ran out of fuel (50 steps)");
  // This succeeds right after another template has used up its fuel in the same environment, so
  // the budget has to start afresh with each rendering.
  EXPECT_TRUE(env.render(**env.get_template("short"), {}, b).ok());
  EXPECT_EQ(b.text, "abab");
  EXPECT_EQ(env.render(**env.get_template("fails"), {}, c).message(), "it failed");
  // A lookup that fails carries a message with the name in it. Only message() is read here; the
  // stars used elsewhere are valid only when the template exists.
  EXPECT_EQ(env.get_template("missing").message(), "template \"missing\" does not exist");
  const auto bad = env.add_template("bad", "line one\n{{ ok }}\n{% for x in %}");
  // Stops here on an unexpected success, as the next check reads an error message that would not
  // exist.
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.message().find("(line 3)"), std::string::npos) << bad.message();
  // A failed write ends the rendering with the sink's message.
  struct Refusing : jinja::OutputSink {
    qm::Status write(std::string_view) override { return qm::fail("sink is full"); }
  } refusing;
  // "short" has just rendered correctly in this environment, so the only new cause of failure is
  // the sink.
  EXPECT_EQ(env.render(**env.get_template("short"), {}, refusing).message(), "sink is full");
}

// Numbers a template supplies never size a text past the value limit before it is built, and never
// reach a conversion that has no defined result: each case fails with a clear message (a crash or a
// sanitizer report would end the test).
TEST(JinjaEngine, TemplateNumbersStayWithinTheLimits) {
  // 16777216 is 16 * 1024 * 1024. The string of 4000 * 4000 = 16000000 bytes used below is just
  // under it, so building it succeeds and the failure has to come from the next step: printing it
  // twice needs over 32000000 bytes.
  const std::string too_long = "ERR:chat template render failed: a value grew longer than 16777216 bytes";
  // Some numbers sit on a boundary. The precision 4294967296 is 2^32 and would turn into 0 if cut
  // to 32 bits. A negative width means left-aligned with the sign dropped, and dropping the sign
  // of the smallest 64-bit integer overflows. In the replace case that passes, 16000000 bytes gain
  // one for each of two replacements, giving 16000002, while turning all 8000000 pairs into one
  // letter gives 8000000.
  const struct {
    // The smallest 64-bit integer is spelled -9223372036854775807 - 1, because its digits without
    // the minus sign are one too large for the type. In the range case it is the start and the
    // step is 2^62: the values are -2^63, -2^62, 0 and 2^62, and the next would be 2^63, so the
    // range has to end without computing a wrapped number.
    const char* source;
    // The complete expected string, prefix included. In the slice cases that succeed, the start is
    // clamped to the first or last character and a single step goes past the other end, which
    // leaves just "a" or "f".
    std::string answer;
  } cases[] = {
      {"{{ 'x'|center(1000000000000000) }}", too_long},
      {"{{ 'x'|indent(1000000000000000, true) }}", too_long},
      {"{{ [1]|tojson(indent=1000000000000000) }}", too_long},
      {"{{ '%*d' % (1000000000000000, 1) }}", too_long},
      {"{{ '%*d' % (-9223372036854775807 - 1, 1) }}", too_long},
      {"{{ '%.*f' % (1000000000000000, 1.0) }}", too_long},
      {"{{ '%.*f' % (4294967296, 1.0) }}", too_long},
      {"{{ '%.99999999d' % 1 }}", too_long},
      {"{{ '{:>99999999}'.format('x') }}", too_long},
      {"{{ '{:.99999999f}'.format(1.5) }}", too_long},
      // One long string printed many times inside a list or a dict.
      {"{% set s = ('a' * 4000) * 4000 %}{{ [s] * 2 }}", too_long},
      {"{% set s = ('a' * 4000) * 4000 %}{{ {'a': s, 'b': s} }}", too_long},
      {"{% set s = ('a' * 4000) * 4000 %}{% set ns = namespace(x=[]) %}{% for i in range(400) %}{% set ns.x = [s, ns.x] %}"
       "{% endfor %}{{ ns.x|length }}{{ ns.x }}",
       too_long},
      // One long text replacing every character of another; a replacement that keeps the length passes.
      {"{% set s = ('a' * 4000) * 4000 %}{{ s.replace('a', s)|length }}", too_long},
      {"{% set s = ('a' * 4000) * 4000 %}{{ (s|replace('', s))|length }}", too_long},
      {"{% set s = ('ab' * 4000) * 2000 %}{{ s.replace('ab', 'xyz', 2)|length }} {{ (s|replace('ab', 'x'))|length }}",
       "OK:16000002 8000000"},
      {"{{ 'inf'|float|int }}", "ERR:chat template render failed: cannot convert float infinity to integer"},
      {"{{ '%d' % ('nan'|float) }}", "ERR:chat template render failed: cannot convert float NaN to integer"},
      {"{{ '%c' % 9223372036854775807 }}", "ERR:chat template render failed: %c arg not in range(0x110000)"},
      {"{{ '{0[99999999999999999999]}'.format([1]) }}", "ERR:chat template render failed: Too many decimal digits in format string"},
      {"{{ 'abcdef'[-9223372036854775807 - 1::9223372036854775807] }}", "OK:a"},
      {"{{ 'abcdef'[9223372036854775807:-9223372036854775807 - 1:-9223372036854775807 - 1] }}", "OK:f"},
      {"{{ 'ab' * 9223372036854775807 }}", too_long},
      {"{{ range(-9223372036854775807 - 1, 9223372036854775807, 4611686018427387904)|list }}",
       "OK:[-9223372036854775808, -4611686018427387904, 0, 4611686018427387904]"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the source printed with it tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(render_plain(c.source), c.answer) << c.source;
}

// Where the engine deliberately offers less than Python: the methods are the listed set (no list
// mutation), and integers are 64-bit.
TEST(JinjaEngine, DiffersFromPythonByDesign) {
  // Looking the method up already fails, so x is never changed. A template that collects items has
  // to build a new list, as in ns.items + [m.role].
  EXPECT_EQ(render_plain("{% set x = [] %}{{ x.append(1) }}"),
            "ERR:chat template render failed: 'list object' has no attribute 'append'");
  EXPECT_EQ(render_plain("{{ {'a': 1}.pop('a') }}"), "ERR:chat template render failed: 'dict object' has no attribute 'pop'");
  // 2 ** 100 is far beyond 64 bits; the engine reports it and neither wraps nor falls back to a
  // float.
  EXPECT_EQ(render_plain("{{ 2 ** 100 }}"), "ERR:chat template render failed: integer overflow");
  EXPECT_EQ(render_plain("{{ 9223372036854775807 + 1 }}"), "ERR:chat template render failed: integer overflow");
  // A float becomes an integer only within the 64-bit range (Python would give a longer integer).
  EXPECT_EQ(render_plain("{{ 1e30|int }}"), "ERR:chat template render failed: integer overflow");
  // %d turns a float into an integer first, so it is bound by the same range as the int filter.
  EXPECT_EQ(render_plain("{{ '%d' % -1e300 }}"), "ERR:chat template render failed: integer overflow");
  // The range has one more negative value than positive ones: the result would be
  // 9223372036854775808, one above the largest integer.
  EXPECT_EQ(render_plain("{{ (-9223372036854775807 - 1)|abs }}"), "ERR:chat template render failed: integer overflow");
  // This is 2^63 - 1024, the largest double below 2^63, so it is the last positive float that
  // converts.
  EXPECT_EQ(render_plain("{{ '%d' % 9223372036854774784.0 }}"), "OK:9223372036854774784");
  // Exactly 2^63, the first float out of range. The largest integer, 2^63 - 1, rounds to this same
  // value as a double, so a check written as "not greater than the largest integer" in floating
  // point would let it through.
  EXPECT_EQ(render_plain("{{ 9223372036854775808.0|int }}"), "ERR:chat template render failed: integer overflow");
  // -2^63 is itself a valid integer, so the lower bound is inclusive. The minus sign applies
  // before the filter; were it the other way round, int would receive the positive value refused
  // just above.
  EXPECT_EQ(render_plain("{{ -9223372036854775808.0|int }}"), "OK:-9223372036854775808");
  // A macro kept past the loop iteration that defined it cannot run (jinja2 would run it).
  EXPECT_EQ(render_plain("{% set ns = namespace() %}{% for i in [1] %}{% macro m() %}x{% endmacro %}"
                         "{% set ns.m = m %}{% endfor %}{{ ns.m() }}"),
            "ERR:chat template render failed: macro 'm' was called after the scope that defined it ended");
}

}  // namespace
