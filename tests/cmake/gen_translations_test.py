#!/usr/bin/env python3
"""Checks that the catalogue generator stops on a broken locale and accepts a sound one, and that
the translation sample picks the same keys for the same seed.

Usage: gen_translations_test.py GENERATOR CATALOG_DIR
"""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

GENERATOR, CATALOG = sys.argv[1], sys.argv[2]


def keys_of(node, prefix=""):
    for segment, value in node.items():
        if isinstance(value, dict) and not any(k.startswith("$") for k in value):
            yield from keys_of(value, prefix + segment + ".")
        else:
            yield prefix + segment


def nested(flat):
    root = {}
    for key, value in flat.items():
        *groups, leaf = key.split(".")
        node = root
        for group in groups:
            node = node.setdefault(group, {})
        node[leaf] = value
    return root


def read(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


class GeneratorTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.catalog = os.path.join(self.folder, "catalog")
        os.makedirs(self.catalog)
        shutil.copy(os.path.join(CATALOG, "en.json"), self.catalog)
        with open(os.path.join(CATALOG, "en.json"), encoding="utf-8") as handle:
            self.english = json.load(handle)
        # A complete locale that keeps every English text.
        self.locale = {key: None for key in keys_of(self.english)}

    def tearDown(self):
        shutil.rmtree(self.folder)

    def generate(self, locale=None, english=None):
        if english is not None:
            with open(os.path.join(self.catalog, "en.json"), "w", encoding="utf-8") as handle:
                handle.write(english)
        if locale is not None:
            with open(os.path.join(self.catalog, "ru.json"), "w", encoding="utf-8") as handle:
                json.dump(nested(locale), handle, ensure_ascii=False)
        return subprocess.run([sys.executable, GENERATOR, "--catalog", self.catalog,
                               "--out", os.path.join(self.folder, "out")],
                              capture_output=True, text=True)

    def assertRefused(self, result, *fragments):
        self.assertNotEqual(result.returncode, 0, result.stderr)
        for fragment in fragments:
            self.assertIn(fragment, result.stderr)

    def test_sound_locale_is_generated(self):
        self.locale["common.ok"] = "ОК"
        self.locale["components.subscriptionInfo.remainingTrafficSemanticLabel"] = {
            "$params": "израсходовано {consumed} из {total} трафика"}
        self.locale["common.interval.day"] = {
            "$plural": {"zero": "", "one": "{n} день", "few": "{n} дня", "many": "{n} дней", "other": "{n} дня"}}
        result = self.generate(self.locale)
        self.assertEqual(result.returncode, 0, result.stderr)
        gen = os.path.join(self.folder, "out", "app", "gen")
        source = read(os.path.join(gen, "translations_ru.cpp"))
        self.assertIn("class TranslationsCommonRu", read(os.path.join(gen, "translations_ru.h")))
        self.assertIn('QStringLiteral("\\u041E\\u041A")', source)
        self.assertIn('PluralRule::select(QStringLiteral("ru")', source)
        self.assertIn("TranslationsRu", read(os.path.join(gen, "translated_locales.cpp")))

    def test_missing_key_is_refused(self):
        del self.locale["errors.warp.missingLicense"]
        self.assertRefused(self.generate(self.locale), "errors.warp.missingLicense", "missing")

    def test_extra_key_is_refused(self):
        self.locale["common.okay"] = "OK"
        self.assertRefused(self.generate(self.locale), "common.okay", "not an English key")

    def test_wrong_kind_is_refused(self):
        for key, value in [
            ("pages.proxies.delay.result", "Задержка"),
            ("common.ok", {"$params": "{x}"}),
            ("pages.proxies.delay.result", {"$params": "Задержка {delay_ms}"}),
            ("dialogs.warpLicense.description", {"$rich": "{tos:Условия}"}),
            ("common.interval.day", {"$plural": {"one": "{n} день"}}),
            ("dialogs.newVersion.msg", {"$composed": "{@common.missing}"}),
            ("common", "ОК"),
        ]:
            with self.subTest(key=key):
                locale = dict(self.locale)
                if key == "common":
                    locale = {k: v for k, v in locale.items() if not k.startswith("common.")}
                locale[key] = value
                self.assertRefused(self.generate(locale), key)

    def test_placeholders_differing_from_english_are_refused(self):
        for key, value, fragment in [
            # A composed entry reads exactly English's targets, each as often.
            ("dialogs.newVersion.msg", {"$composed": "Новая версия {@pages.about.title}"}, "references"),
            ("dialogs.newVersion.msg", {"$composed": "{@common.appTitle}, {@common.appTitle}"}, "references"),
            # A rich entry hands each builder what English hands it: the same entry, or its own words.
            ("intro.termsAndPolicyCaution", {"$rich": "Принимаю {tap:Условия}"}, "references"),
            ("intro.termsAndPolicyCaution", {"$rich": "Принимаю {tap:@pages.about.privacyPolicy}"}, "references"),
            ("dialogs.warpLicense.description",
             {"$rich": "{tos:@pages.about.termsAndConditions} и {privacy:Политика}"}, "references"),
            # A plain text is shown as written, so no placeholder may hide in it.
            ("common.ok", "{ok}", "brace"),
            ("common.ok", "OK}", "brace"),
            ("pages.proxies.delay.timeout", "Тайм-аут {{", "brace"),
        ]:
            with self.subTest(key=key, value=value):
                locale = dict(self.locale)
                locale[key] = value
                self.assertRefused(self.generate(locale), "ru.json:" + key, fragment)

    def test_placeholders_in_their_own_order_are_accepted(self):
        self.locale["dialogs.warpLicense.description"] = {
            "$rich": "{privacy:Политика} и {tos:Условия} Cloudflare WARP."}
        self.locale["pages.settings.routing.routeRule.rule.validPortRange"] = {
            "$composed": "{@pages.settings.routing.routeRule.rule.validPortRangeEx} — порт"}
        self.locale["intro.termsAndPolicyCaution"] = {
            "$rich": "{tap:@pages.about.termsAndConditions} را می‌پذیرید."}
        result = self.generate(self.locale)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_broken_english_is_refused(self):
        text = read(os.path.join(CATALOG, "en.json"))
        for broken, fragment in [
            (text.replace('"start": "Start",', '"ok": "Okay",'), "duplicate member 'ok'"),
            (text.replace('"Delay: {delay}ms"', '"Delay: {delay ms}"'), "bad placeholder"),
            (text.replace('"Delay: {delay}ms"', '"Delay: {delay"'), "unclosed placeholder"),
            (text.replace('"start": "Start",', '"start": 5,'), "common.start"),
            (text.replace('{@common.appTitle}', '{@common.interval.day}'), "not a plain entry"),
            (text.replace('"start": "Start",', '"start": "Start {now}",'), "brace"),
        ]:
            with self.subTest(fragment=fragment):
                self.assertNotEqual(broken, text)
                self.assertRefused(self.generate(english=broken), fragment)


SAMPLER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(GENERATOR))), "scripts",
                       "translation-sample")


def load_sampler():
    loader = importlib.machinery.SourceFileLoader("translation_sample", SAMPLER)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


class SampleTest(unittest.TestCase):
    def sample(self, locale, seed):
        result = subprocess.run([sys.executable, SAMPLER, locale, seed], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_a_seed_picks_the_same_translated_keys_again(self):
        sampler = load_sampler()
        first = self.sample("ru", "7")
        self.assertEqual(self.sample("ru", "7"), first)
        keys = [line for line in first.splitlines()[2:] if line and not line.startswith(" ")]
        self.assertEqual(len(set(keys)), 25)
        self.assertFalse(set(keys) & (sampler.GIVEN | sampler.GIVEN_PER_LOCALE["ru"]))
        self.assertNotEqual(self.sample("ru", "8"), first)
        self.assertEqual(subprocess.run([sys.executable, SAMPLER, "en", "7"], capture_output=True).returncode, 64)

    def test_composed_and_rich_entries_read_the_locales_own_texts(self):
        sampler = load_sampler()
        english, russian = sampler.read("en"), sampler.read("ru")
        rule = "pages.settings.routing.routeRule.rule."
        self.assertTrue(sampler.render(russian[rule + "validPortRange"], russian, english)
                        .endswith("\\n80 или 1-65000"))
        self.assertEqual(sampler.render(russian["intro.termsAndPolicyCaution"], russian, english),
                         "Продолжая, вы принимаете [Условия использования]")
        self.assertEqual(sampler.render(english["pages.proxies.delay.result"], english, english),
                         "Delay: {delay}ms")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
