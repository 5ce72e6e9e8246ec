"""ModelBuilder.add_mjcf as Python callers use it: keyword-only options, result, errors."""

import os

import pytest

import rirura

MB = rirura.ModelBuilder
HUMANOID = os.path.join(os.environ["YARVEL_TESTDATA_DIR"], "mjcf", "humanoid.xml")


def test_humanoid_imports_with_defaults():
    b = MB()
    result = b.add_mjcf(HUMANOID)
    assert b.body_count == 16
    assert result["bodies"]["torso"] == 0
    assert "abdomen_z" in result["joint_dofs"]
    assert "mujoco:condim" in b.custom_attributes


def test_options_are_keyword_only():
    with pytest.raises(TypeError):
        MB().add_mjcf(HUMANOID, None)


def test_repeated_import_registers_again_without_error():
    b = MB()
    b.add_mjcf(HUMANOID)
    count = len(b.custom_attributes)
    b.add_mjcf(HUMANOID, ignore_names=["floor"], collapse_fixed_joints=False)
    assert len(b.custom_attributes) == count
    assert b.body_count == 32


def test_malformed_text_raises_value_error_naming_the_element():
    text = '<mujoco><worldbody><body><joint type="screw"/></body></worldbody></mujoco>'
    with pytest.raises(ValueError, match=r"<string>:1 <joint>: unknown joint type 'screw'"):
        MB().add_mjcf(text)


def test_path_resolver_is_called_for_includes(tmp_path):
    (tmp_path / "part.xml").write_text('<mujoco><worldbody><body name="p"><geom size="1"/></body></worldbody></mujoco>')
    main = tmp_path / "main.xml"
    main.write_text('<mujoco><include file="alias.xml"/></mujoco>')
    seen = []

    def resolve(base, path):
        seen.append(path)
        return str(tmp_path / "part.xml")

    result = MB().add_mjcf(str(main), path_resolver=resolve)
    assert seen == ["alias.xml"]
    assert result["bodies"] == {"p": 0}


def test_a_python_transformer_is_given_the_import_context():
    import ruzu as rz

    seen = []

    def stiffness(value, context):
        seen.append(context)
        return float(value) * 2

    b = MB()
    # Declared before the import, so the import's own declaration of the key keeps this one.
    b.add_custom_attribute(MB.CustomAttribute(
        "dof_passive_stiffness", rz.float32, rirura.Model.AttributeFrequency.JOINT_DOF,
        namespace="mujoco", mjcf_attribute_name="stiffness", mjcf_value_transformer=stiffness))
    b.add_mjcf('<mujoco><worldbody><body><joint type="slide" stiffness="3"/><geom size="1"/>'
               '</body></worldbody></mujoco>')
    assert len(seen) == 1
    context = seen[0]
    assert context["joint_type"] == "slide"
    assert context["use_degrees"] is True
    assert context["element"]["tag"] == "joint"
    assert context["element"]["attrs"]["stiffness"] == "3"
    assert context["attr"].key == "mujoco:dof_passive_stiffness"
    assert context["builder"] is b
    assert "prim" not in context
    assert b.custom_attributes["mujoco:dof_passive_stiffness"].values == {0: 6.0}


def test_the_usd_transformers_of_the_mujoco_rows_are_callables():
    b = MB()
    b.add_mjcf(HUMANOID)
    for key in ("mujoco:actuator_forcerange", "mujoco:actuator_label", "mujoco:tendon_type"):
        transform = b.custom_attributes[key].usd_value_transformer
        assert callable(transform)
        with pytest.raises(KeyError):
            transform(None, {})  # they read the context's prim
